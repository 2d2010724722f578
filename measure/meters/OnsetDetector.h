#pragma once

#include "measure/meters/Meters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace morlex
{
/**
    Counts attacks: a 2 ms envelope that jumps above twice a 100 ms envelope marks an onset,
    then the detector holds off for 50 ms. The audio thread holds the lock, got with one try,
    for the whole block; a block that meets it held is skipped.
*/
class Meters::OnsetDetector final
{
public:
    OnsetDetector() = default;

    // the preparing thread, while the audio thread stays out ------------------------------
    void prepare (double sampleRate, double windowSeconds);
    void release();

    // audio thread: one try of the lock per block -----------------------------------------
    void process (const juce::AudioBuffer<float>& block) noexcept;

    // reader threads -----------------------------------------------------------------------
    /** Onsets per second over the window (or what there is of it). */
    float rate() const;
    void reset();

    OnsetDetector (const OnsetDetector&) = delete;
    OnsetDetector& operator= (const OnsetDetector&) = delete;

private:
    double sampleRate = 48000.0;
    int windowSamples = 0;
    float fast = 0.0f, slow = 0.0f;
    float fastCoefficient = 0.0f, slowCoefficient = 0.0f;
    int holdOff = 0;
    std::vector<juce::int64> onsets;
    int onsetWrite = 0, onsetCount = 0;
    juce::int64 samplesSeen = 0;
    mutable juce::SpinLock lock;
};
} // namespace morlex
