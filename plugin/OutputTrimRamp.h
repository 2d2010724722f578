#pragma once

#include "rack/chain/GainRamp.h"

#include <atomic>
#include <cstdint>

namespace morlex
{
/**
    The compare trim after the chain: a gain in dB set by the window's A/B comparison, reached
    over a 20 ms ramp, and dropped by the processor's timer once its keep rule fails. One per
    RackProcessor. gainDb is the only field both threads touch; the ramp belongs to the audio
    thread and the keep rule to the message thread.
*/
struct OutputTrimRamp
{
    std::atomic<float> gainDb { 0.0f };
    GainRamp ramp;
    std::int64_t revisionAtSet = 0;
    bool keepWhileBypassed = false;
    bool active = false;

    // message thread
    /** Sets the trim: clamped to -12..+12 dB, a non-finite value counts as 0 dB. */
    void set (float dB, bool keepWhileRackBypassed, std::int64_t toolRevision) noexcept;

    /** The timer's keep rule; drops the trim (back to 0 dB) when it no longer holds. */
    void applyKeepRule (bool rackBypassed, std::int64_t toolRevision) noexcept;

    // prepareToPlay's thread
    void setRampLength (double sampleRate) noexcept;

    // audio thread: wait-free
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    /** Offline rendering: unity at once, the set trim stays set. */
    void holdAtUnity() noexcept;
};
} // namespace morlex
