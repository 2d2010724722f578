/*
 * Delays audio through a circular buffer whose length is a power of two, so that positions wrap
 * with a bit mask. Each round is a write followed by readDelayed for a piece of the same length,
 * since the read starts from where the last write began.
 */
#include "rack/chain/DelayRing.h"

namespace morlex
{
void DelayRing::prepare (int channels, int delaySamples, int blockSize)
{
    const int wantedDelay = juce::jmax (0, delaySamples);
    const int needed = wantedDelay + juce::jmax (1, blockSize);
    // A delay of 100 and a block of 512 need 612 samples, which gives 1024 and a mask of 1023.
    // Starting at 2 keeps the mask above 0 once prepared; 0 marks an unprepared ring.
    int newSize = 2;
    while (newSize < needed)
        newSize *= 2;
    const int newChannels = juce::jmax (1, channels);
    if (newSize != size() || newChannels != getNumChannels())
    {
        audio.setSize (newChannels, newSize);
        audio.clear();
    }
    mask = newSize - 1;
    delay = wantedDelay;
    writePosition = lastStart = written = 0;
}

bool DelayRing::write (const juce::AudioBuffer<float>& piece) noexcept
{
    // Room for piece plus delay means the write cannot overwrite the samples that readDelayed
    // fetches next.
    const int n = piece.getNumSamples();
    if (! canTake (n))
        return false;
    written = juce::jmin (getNumChannels(), piece.getNumChannels());
    // In a ring of 1024 at position 1000, a piece of 100 puts 24 samples at the end and 76 at the
    // start, and the next write begins at 76.
    const int first = juce::jmin (n, size() - writePosition);
    for (int ch = 0; ch < written; ++ch)
    {
        const float* source = piece.getReadPointer (ch);
        float* ring = audio.getWritePointer (ch);
        juce::FloatVectorOperations::copy (ring + writePosition, source, first);
        if (first < n)
            juce::FloatVectorOperations::copy (ring, source + first, n - first);
    }
    lastStart = writePosition;
    writePosition = (writePosition + n) & mask;
    return true;
}

void DelayRing::readDelayed (juce::AudioBuffer<float>& piece) const noexcept
{
    const int n = piece.getNumSamples();
    const int channels = juce::jmin (written, piece.getNumChannels());
    if (mask == 0 || channels == 0)
        return;
    // The mask also wraps a negative start: 76 - 100 = -24 becomes 1000.
    const int start = (lastStart - delay) & mask;
    const int first = juce::jmin (n, size() - start);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* ring = audio.getReadPointer (ch);
        float* target = piece.getWritePointer (ch);
        juce::FloatVectorOperations::copy (target, ring + start, first);
        if (first < n)
            juce::FloatVectorOperations::copy (target + first, ring, n - first);
    }
}

void DelayRing::clear (bool positionsToo) noexcept
{
    audio.clear();
    if (positionsToo)
        writePosition = lastStart = written = 0;
}
} // namespace morlex
