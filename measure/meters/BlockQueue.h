#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace morlex
{
/**
    Blocks waiting for an analysis on another thread, oldest first. One thread queues copies of
    its blocks (each with a tag, such as a marker or a generation); whoever holds the queue's
    claim, one thread at a time and never waiting for it, takes them in order. The places are
    allocated up front: queueing and taking allocate nothing.
*/
class BlockQueue final
{
public:
    BlockQueue() = default;

    // the queueing thread, before anything is queued ----------------------------------------
    /** Room for count blocks of up to samples x channels; 0 places: nothing is ever queued. */
    void allocate (int channels, int samples, int count);

    // the queueing thread: never allocates, never waits --------------------------------------
    /** Copies the block in; false when the queue is full or the block is wider or longer than
        a place. A block of no channels or samples carries only its tag. */
    bool push (const juce::AudioBuffer<float>& block, int tag) noexcept;

    // any thread -------------------------------------------------------------------------------
    bool hasQueued() const noexcept;
    int queued() const noexcept;
    /** One try; true when the caller now holds the claim. */
    bool tryClaim() noexcept { return ! claimed.exchange (true, std::memory_order_acquire); }
    void releaseClaim() noexcept { claimed.store (false, std::memory_order_release); }

    // the holder of the claim --------------------------------------------------------------------
    /** Calls take (block, tag) for every queued block, oldest first, each place freed after
        its call; false when nothing was queued. */
    template <typename Take>
    bool takeAll (Take&& take) noexcept
    {
        auto taken = takenCount.load (std::memory_order_relaxed);
        const auto pushed = pushedCount.load (std::memory_order_acquire);
        if (taken == pushed)
            return false;
        for (; taken != pushed; ++taken)
        {
            const auto place = (int) (taken % (std::uint32_t) placeCount);
            const juce::AudioBuffer<float> block (const_cast<float* const*> (places.getArrayOfReadPointers()),
                                                  placeChannels[(size_t) place], place * placeSamples,
                                                  placeLengths[(size_t) place]);
            take (block, placeTags[(size_t) place]);
            takenCount.store (taken + 1, std::memory_order_release);
        }
        return true;
    }

    BlockQueue (const BlockQueue&) = delete;
    BlockQueue& operator= (const BlockQueue&) = delete;

private:
    // Place p holds samples p x placeSamples onwards of every channel.
    juce::AudioBuffer<float> places;
    int placeSamples = 0, placeCount = 0;
    std::vector<int> placeLengths, placeChannels, placeTags;
    std::atomic<std::uint32_t> pushedCount { 0 }, takenCount { 0 }; // blocks so far, wrapping
    std::atomic<bool> claimed { false };
};
} // namespace morlex
