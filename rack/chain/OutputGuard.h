#pragma once

#include "rack/chain/LinearRamp.h"
#include "platform/Clock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace morlex
{
/**
    The last stage of the chain: pulls the output down to -1 dBFS when it suddenly peaks far
    above anything that entered the chain, lets go after 10 s below full scale or on request,
    and silences blocks that hold NaN or infinity. One per RackChain.
*/
class OutputGuard final
{
public:
    struct Snapshot
    {
        bool active = false;
        float trimDb = 0.0f;
        std::uint64_t triggeredCount = 0;
        std::uint64_t nonFiniteBlocks = 0;
        bool releasing = false;
    };

    /** The clock times requested releases; the chain passes the processor's. */
    explicit OutputGuard (Clock clock = Clock::system());

    // any thread
    void setSampleRate (double rate) noexcept;
    /** Asks the guard to return to unity at the next block, over 0.5 s or at once. */
    void requestRelease (bool atOnce) noexcept;
    /** Asks the guard to start over at the next block as it was made: at unity, with no hold,
        no input history and its counters at 0. For a chain copy, whose every render must not
        depend on what it rendered before. */
    void requestFreshStart() noexcept;
    Snapshot snapshot (std::int64_t nowMs) const noexcept;
    /** The "guard" object of the chain state. */
    juce::var toJson() const;

    // audio thread: wait-free, once per piece
    /** knownPeak, when given, is the buffer's largest absolute sample, all of them finite:
        the buffer is then not read again to find it. */
    void process (juce::AudioBuffer<float>& buffer, float inputPeak, int latencySamples,
                  const float* knownPeak = nullptr) noexcept;

private:
    struct HistoryEntry
    {
        float inputPeak = 0.0f;
        int length = 0;
    };
    static constexpr int historySize = 4096;

    void rampTo (float target, double seconds) noexcept;
    void releaseIfQuietLongEnough() noexcept;
    void startFresh() noexcept;

    const Clock clock;
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<bool> resetRequested { true };
    std::atomic<bool> freshStartRequested { false };
    std::atomic<bool> releaseRequested { false };
    std::atomic<bool> releaseAtOnce { false };
    std::atomic<std::int64_t> releaseRequestedMs { 0 };
    std::atomic<bool> active { false };
    std::atomic<float> trimDb { 0.0f };
    std::atomic<std::uint64_t> triggeredCount { 0 };
    std::atomic<std::uint64_t> nonFiniteBlocks { 0 };

    // audio thread only
    LinearRamp<float> gainRamp;
    float gain = 1.0f;
    double rate = 44100.0;
    std::int64_t quietSamples = 0;
    std::int64_t holdSamples = 0;
    std::array<HistoryEntry, historySize> history {};
    int historyWrite = 0;
    int historyFilled = 0;
};
} // namespace morlex
