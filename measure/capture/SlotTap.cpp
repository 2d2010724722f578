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
    pending.allocate (channels, blockSamples, blocks);
    side.setSize (1, juce::jmax (side.getNumSamples(), blockSamples), false, false, true);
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
    // A block of no channels carries nothing to analyse but its length: it goes through feed.
    return block.getNumChannels() > 0 && pending.push (block, 0);
}

bool SlotTaps::Tap::analyseQueued() noexcept
{
    return pending.takeAll ([this] (const juce::AudioBuffer<float>& block, int) { feed (block); });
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
