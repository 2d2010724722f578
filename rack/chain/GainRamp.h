#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace morlex
{
/**
    A linear gain ramp that the audio thread runs over as many blocks as it takes, shared by
    the processor's compare trim and compare dip. Audio thread only, apart from setLength,
    which the preparation calls while no block runs.
*/
struct GainRamp
{
    float currentGain = 1.0f;
    float targetGain = 1.0f;
    float step = 0.0f;
    int remaining = 0;
    int rampLength = 0;

    /** seconds of samples, at least one; 0 before the rate is known (a ramp then lasts a block). */
    void setLength (double sampleRate, double seconds) noexcept;

    /** Starts a ramp towards target unless it is the target already. */
    void headFor (float target, int blockLength) noexcept;

    /** Applies the running ramp to the block's first samples; returns how many it covered. */
    int applyRamp (juce::AudioBuffer<float>& buffer) noexcept;

    /** Unity at once, with no ramp under way. */
    void holdAtUnity() noexcept;
};
} // namespace morlex
