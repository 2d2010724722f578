#pragma once

#include "rack/chain/Clip.h"
#include "rack/chain/TransportPoint.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <mutex>

namespace morlex
{
/**
    The last 30 seconds of the rack's input as the host played it, so that a capture can be
    measured without the user playing the passage again. The audio thread appends every block
    while the transport plays, drops silence beyond 3 s, and notes the host's position wherever
    it jumps or changes; a tool on the message thread cuts the last seconds out as a Clip.
    One per RackProcessor.

    The audio thread takes no lock: prepare and snapshot keep it out with the prepared or the
    frozen flag and wait (at most 200 ms) until no push is in progress before they touch the
    ring; a push that starts meanwhile does nothing.
*/
class InputHistory final
{
public:
    static constexpr double historySeconds = 30.0;
    static constexpr int transportSlots = 256;

    InputHistory() = default;

    // message thread, or the host's thread of prepareToPlay

    /** A new rate starts empty; the same rate keeps what was recorded; 0 or less switches off. */
    void prepare (double sampleRate);

    /** The last seconds of sound (no more than exist) with the host positions inside them;
        false when there is nothing to give or the audio thread did not step aside in time. */
    bool snapshot (double seconds, Clip& clip);

    // audio thread: wait-free, allocates nothing, no system call but the millisecond counter

    /** Appends a block while the host plays. samplePosition -1 and tempo 0 mean unknown;
        position may be null. A mono block fills both channels. */
    void push (const juce::AudioBuffer<float>& block, bool playing, double tempo,
               juce::int64 samplePosition, const juce::AudioPlayHead::PositionInfo* position) noexcept;

    // any thread

    /** Seconds a snapshot could return now, at most 30. */
    double availableSeconds() const noexcept;

    /** Bytes of audio a snapshot of these seconds would hold now. */
    std::size_t snapshotBytes (double seconds) const noexcept;

    /** Milliseconds since the last block was appended; 0 when none ever was. */
    juce::uint32 ageMs() const noexcept;

    /** True once no push is in progress; false when the limit passed first. */
    bool waitForAudioThread (int limitMs) const;

private:
    bool startsNewPoint (const TransportPoint& block, juce::int64 expectedBefore, double rate) const noexcept;
    void appendSamples (const juce::AudioBuffer<float>& block, int frames) noexcept;
    void copyTransport (juce::int64 start, juce::int64 frames, Clip& clip) const;
    juce::int64 availableFrames() const noexcept;
    juce::int64 snapshotFrames (double seconds, double rate) const noexcept;

    std::mutex mutex; // prepare and snapshot only, never the audio thread
    std::atomic<bool> frozen { false };

    juce::AudioBuffer<float> ring;
    std::atomic<double> sampleRate { 0.0 };
    double tempo = 120.0; // the last positive tempo the host reported
    double threshold = 1.0e-3; // -60 dBFS RMS
    std::atomic<bool> prepared { false };
    std::atomic<juce::int64> capacity { 0 };
    std::atomic<juce::int64> framesWritten { 0 };
    std::atomic<juce::int64> lastSoundTotal { 0 };
    mutable std::atomic<int> pushesInProgress { 0 };

    std::array<TransportPoint, transportSlots> points {};
    juce::int64 pointCount = 0; // point k lives in slot k % transportSlots

    bool running = false;
    juce::int64 silentRun = 0;
    juce::int64 expectedPosition = -1;
    double lastPointTempo = 0.0;
    TransportPoint lastBlock; // offset unused: where the last block started, for predicting this one
    juce::int64 lastBlockLength = 0;
    std::atomic<juce::uint32> lastAppendMs { 0 };
    std::atomic<bool> everAppended { false };

    JUCE_DECLARE_NON_COPYABLE (InputHistory)
};
} // namespace morlex
