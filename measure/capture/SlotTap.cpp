#include "measure/capture/SlotTap.h"

#include <cmath>

namespace morlex
{
SlotTaps::Tap::Tap (double sampleRate, int channels, double seconds, int delaySamples)
    : delay (juce::jmax (0, delaySamples))
{
    history.prepare (sampleRate, seconds, delay);
    // Whole seconds of spectrum frames, at phase 0 so every tap frames the same moments. The
    // report reads band levels alone, so running sums stand in for the frames of the capture.
    const double spectrumSeconds = juce::jmax (1.0, std::ceil (seconds - 1.0e-9));
    spectrum.prepare (sampleRate, spectrumSeconds, 0, Meters::Spectrum::Keep::sums);
    sideSpectrum.prepare (sampleRate, spectrumSeconds, 0, Meters::Spectrum::Keep::sums);
    // Drained after every piece it is fed, on the rendering thread: no worker, one piece held.
    queue.prepare (sampleRate, channels, Meters::LoudnessQueue::Figures::integratedOnly,
                   Meters::LoudnessQueue::Drain::feeder);
    skipSamples = delay;
}

void SlotTaps::Tap::makeQueue (int channels, int blockSamples, int blocks)
{
    placeSamples = juce::jmax (1, blockSamples);
    placeCount = juce::jmax (0, blocks);
    places.setSize (placeCount > 0 ? juce::jmax (1, channels) : 0, placeSamples * placeCount);
    places.clear();
    placeLengths.assign ((size_t) placeCount, 0);
    placeChannels.assign ((size_t) placeCount, 0);
    side.setSize (1, juce::jmax (side.getNumSamples(), placeSamples), false, false, true);
}

void SlotTaps::Tap::feed (const juce::AudioBuffer<float>& block) noexcept
{
    const int room = side.getNumSamples();
    const int n = block.getNumSamples();
    if (n <= room)
    {
        feedPart (block);
        return;
    }
    for (int start = 0; start < n; start += room)
    {
        const juce::AudioBuffer<float> part (const_cast<float* const*> (block.getArrayOfReadPointers()),
                                             block.getNumChannels(), start, juce::jmin (room, n - start));
        feedPart (part);
    }
}

void SlotTaps::Tap::feedPart (const juce::AudioBuffer<float>& block) noexcept
{
    const auto n = (juce::int64) block.getNumSamples();
    history.process (block, 0, delay);

    const auto from = juce::jlimit ((juce::int64) 0, n, skipSamples - seenSamples);
    const auto to = juce::jlimit ((juce::int64) 0, n, skipSamples + measuredLength - seenSamples);
    seenSamples += n;
    if (to <= from)
        return;

    const int start = (int) from, length = (int) (to - from);
    const int channels = block.getNumChannels();
    // A view of the window: it refers to the block's own channels, nothing is copied.
    juce::AudioBuffer<float> window (const_cast<float* const*> (block.getArrayOfReadPointers()),
                                     channels, start, length);
    spectrum.process (window);

    auto* s = side.getWritePointer (0);
    if (channels >= 2)
    {
        juce::FloatVectorOperations::subtract (s, block.getReadPointer (0, start), block.getReadPointer (1, start), length);
        juce::FloatVectorOperations::multiply (s, 0.5f, length);
    }
    else
        juce::FloatVectorOperations::clear (s, length);
    juce::AudioBuffer<float> sideWindow (&s, 1, 0, length);
    sideSpectrum.process (sideWindow);

    queue.pushSamples (window);
    queue.drainFifo();
}

bool SlotTaps::Tap::enqueue (const juce::AudioBuffer<float>& block) noexcept
{
    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    if (placeCount == 0 || n > placeSamples || channels > places.getNumChannels())
        return false;
    const auto queued = queuedCount.load (std::memory_order_relaxed);
    if (queued - analysedCount.load (std::memory_order_acquire) >= (std::uint32_t) placeCount)
        return false;

    const auto place = (int) (queued % (std::uint32_t) placeCount);
    for (int ch = 0; ch < channels; ++ch)
        places.copyFrom (ch, place * placeSamples, block, ch, 0, n);
    placeLengths[(size_t) place] = n;
    placeChannels[(size_t) place] = channels;
    queuedCount.store (queued + 1, std::memory_order_release);
    return true;
}

bool SlotTaps::Tap::hasQueued() const noexcept
{
    return queuedCount.load (std::memory_order_acquire) != analysedCount.load (std::memory_order_acquire);
}

int SlotTaps::Tap::queuedBlocks() const noexcept
{
    return (int) (queuedCount.load (std::memory_order_acquire) - analysedCount.load (std::memory_order_acquire));
}

bool SlotTaps::Tap::analyseQueued() noexcept
{
    auto analysed = analysedCount.load (std::memory_order_relaxed);
    const auto queued = queuedCount.load (std::memory_order_acquire);
    if (analysed == queued)
        return false;
    for (; analysed != queued; ++analysed)
    {
        const auto place = (int) (analysed % (std::uint32_t) placeCount);
        const juce::AudioBuffer<float> block (const_cast<float* const*> (places.getArrayOfReadPointers()),
                                              placeChannels[(size_t) place], place * placeSamples,
                                              placeLengths[(size_t) place]);
        feed (block);
        // The place is free for the rendering thread once this is seen.
        analysedCount.store (analysed + 1, std::memory_order_release);
    }
    return true;
}

void SlotTaps::Tap::frames (std::vector<Meters::History::Frame>& out, Meters::History::Epoch epoch, int maxFrames) const
{
    history.frames (out, 0, epoch, maxFrames);
}

double SlotTaps::Tap::integratedLoudness()
{
    queue.drainFifo();
    return queue.readLoudness().integrated;
}
} // namespace morlex
