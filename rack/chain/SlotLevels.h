#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace morlex
{
class RackChain;

/**
    Per-slot levels in and out of every slot of the chain, accumulated over a window that
    starts again whenever the rack changes. The audio thread records while it processes the
    chain; the message thread starts windows, switches measuring and reads the report.
    One per RackChain. Entries carry the window generation they were written under, so that
    raising the generation restarts every window without touching the entries.
*/
class SlotLevels final
{
public:
    static constexpr int maxSlots = 16;

    /** Level statistics of one buffer. */
    struct Stats
    {
        double sumSquares = 0.0;
        float peak = 0.0f;
        int frames = 0;
        int samples = 0;
        bool valid = true;
    };

    // audio thread: wait-free
    /** Starts a piece: false when measuring is off; otherwise takes the window generation. */
    bool isActive() noexcept;
    static Stats measure (const juce::AudioBuffer<float>& buffer) noexcept;
    void beginSlot (int index, std::uint64_t instanceId, bool bypassed, const Stats& in) noexcept;
    void endSlot (int index, const Stats& out) noexcept;

    // any thread
    void prepare (double sampleRate) noexcept;
    void restart() noexcept;
    void setActive (bool shouldBeActive) noexcept;

    // message thread
    /** One object per slot of the chain: levels in and out and what the plug-in changed. */
    juce::var report (RackChain& chain) const;

private:
    struct Entry
    {
        std::atomic<int> generation { 0 };
        std::atomic<std::uint64_t> instanceId { 0 };
        std::atomic<bool> bypassed { false };
        std::atomic<double> inSum { 0.0 }, outSum { 0.0 };
        std::atomic<float> inPeak { 0.0f }, outPeak { 0.0f };
        std::atomic<std::uint64_t> inFrames { 0 }, inSamples { 0 };
        std::atomic<std::int64_t> outBlocks { 0 };
    };

    struct EntryCopy
    {
        int generation = 0;
        std::uint64_t instanceId = 0;
        bool bypassed = false;
        double inSum = 0.0, outSum = 0.0;
        float inPeak = 0.0f, outPeak = 0.0f;
        std::uint64_t inFrames = 0, inSamples = 0;
        std::int64_t outBlocks = 0;
    };

    void empty (Entry& entry, std::uint64_t instanceId, bool bypassed) noexcept;
    bool readEntry (int index, EntryCopy& copy) const noexcept;

    std::array<Entry, maxSlots> entries;
    std::atomic<bool> active { true };
    std::atomic<int> generation { 1 };
    std::atomic<double> sampleRate { 48000.0 };

    // audio thread only
    int blockGeneration = 0;
    std::uint32_t invalidInputMask = 0;
};
} // namespace morlex
