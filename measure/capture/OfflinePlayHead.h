#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <limits>

namespace morlex
{
struct Clip;

/**
    The host play head hosted plug-ins see during an offline render: the clip's host positions
    moved on sample by sample, or a synthetic 4/4 timeline when there are none. Every field is
    its own atomic, so plug-ins may read from any thread while the render thread moves it on
    between blocks; no lock is taken.
*/
class OfflinePlayHead final : public juce::AudioPlayHead
{
public:
    OfflinePlayHead() = default;
    ~OfflinePlayHead() override = default;

    // any thread (hosted plug-ins call it during a block); never empty
    juce::Optional<PositionInfo> getPosition() const override;

    // render thread (the capture worker, the message thread or the probe), between blocks

    /** Synthetic timeline at this tempo and rate; 0 or less falls back to 120 BPM and 48 kHz. */
    void setTempoAndRate (double tempo, double sampleRate) noexcept;

    /** Synthetic timeline at this render sample, playing or not. */
    void setSamplePosition (juce::int64 position, bool playing) noexcept;

    /** The clip's host position at this render sample: the last point at or before it moved
        on (the first point moved back when the position lies before it); a clip without
        points falls back to the synthetic timeline. */
    void followClip (const Clip& clip, juce::int64 position, bool playing) noexcept;

private:
    static constexpr double absent = std::numeric_limits<double>::quiet_NaN();

    std::atomic<double> tempo { 120.0 };
    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<juce::int64> samplePosition { 0 };
    std::atomic<bool> playing { false };
    std::atomic<bool> followingClip { false };
    std::atomic<double> ppqPosition { absent };
    std::atomic<double> lastBarStartPpq { absent };
    std::atomic<double> timeInSeconds { absent };
    std::atomic<double> bpm { absent };
    std::atomic<int> timeSigNumerator { 0 };
    std::atomic<int> timeSigDenominator { 0 };
    std::atomic<bool> hasTimeInSamples { false };

    JUCE_DECLARE_NON_COPYABLE (OfflinePlayHead)
};
} // namespace morlex
