/*
 * A ring of preallocated places between one queueing thread and the holder of the claim. Each side
 * advances its own running count and reads the other's, so copying a block in needs no lock.
 */
#include "measure/meters/BlockQueue.h"

namespace morlex
{
void BlockQueue::allocate (int channels, int samples, int count)
{
    placeSamples = juce::jmax (1, samples);
    placeCount = juce::jmax (0, count);
    places.setSize (placeCount > 0 ? juce::jmax (1, channels) : 0, placeSamples * placeCount);
    places.clear();
    placeLengths.assign ((size_t) placeCount, 0);
    placeChannels.assign ((size_t) placeCount, 0);
    placeTags.assign ((size_t) placeCount, 0);
    pushedCount.store (0);
    takenCount.store (0);
}

bool BlockQueue::push (const juce::AudioBuffer<float>& block, int tag) noexcept
{
    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    if (placeCount == 0 || n > placeSamples || channels > places.getNumChannels())
        return false;
    const auto pushed = pushedCount.load (std::memory_order_relaxed);
    // Unsigned subtraction gives the fill even after the count wraps: pushed 2 and taken
    // 4294967295 make 3. The acquire ensures that the taker has finished with a place before it is
    // overwritten.
    if (pushed - takenCount.load (std::memory_order_acquire) >= (std::uint32_t) placeCount)
        return false;

    const auto place = (int) (pushed % (std::uint32_t) placeCount);
    for (int ch = 0; ch < channels; ++ch)
        places.copyFrom (ch, place * placeSamples, block, ch, 0, n);
    placeLengths[(size_t) place] = n;
    placeChannels[(size_t) place] = channels;
    placeTags[(size_t) place] = tag;
    // Stored last, with release: a taker that sees the new count also sees the samples, length,
    // channels and tag.
    pushedCount.store (pushed + 1, std::memory_order_release);
    return true;
}

bool BlockQueue::hasQueued() const noexcept
{
    return pushedCount.load (std::memory_order_acquire) != takenCount.load (std::memory_order_acquire);
}

int BlockQueue::queued() const noexcept
{
    return (int) (pushedCount.load (std::memory_order_acquire) - takenCount.load (std::memory_order_acquire));
}
} // namespace morlex
