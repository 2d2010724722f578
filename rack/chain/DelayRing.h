#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace morlex
{
/**
    A ring of recent audio that gives back what was written a fixed number of samples ago.
    The chain keeps one per latent slot, one for its dry path and one for blocks in which the
    audio thread missed the chain's lock, so that audio that is not processed stays in time.
    Prepared on the message thread; written and read on the audio thread without allocating.
*/
class DelayRing final
{
public:
    // message thread: sizes the ring for a delay and a block (reallocates only when the size changes)
    void prepare (int channels, int delay, int blockSize);

    // audio thread: wait-free
    /** Stores the piece when the ring has room for it and its delay; false (nothing stored) otherwise. */
    bool write (const juce::AudioBuffer<float>& piece) noexcept;
    /** Replaces the first channels of the piece by the audio written delay samples before it. */
    void readDelayed (juce::AudioBuffer<float>& piece) const noexcept;
    /** Sample j of the last written piece, delay samples earlier. */
    float delayedSample (int channel, int j) const noexcept
    {
        return audio.getReadPointer (channel)[(lastStart + j - delay) & mask];
    }
    /** Silences the ring; with positions, also forgets where the last piece went. */
    void clear (bool positionsToo) noexcept;

    bool canTake (int length) const noexcept { return mask > 0 && size() >= length + delay; }
    int size() const noexcept { return audio.getNumSamples(); }
    int getMask() const noexcept { return mask; }
    int getNumChannels() const noexcept { return audio.getNumChannels(); }
    int channelsWritten() const noexcept { return written; }
    int getDelay() const noexcept { return delay; }
    void setDelay (int samples) noexcept { delay = juce::jmax (0, samples); }

private:
    juce::AudioBuffer<float> audio;
    int mask = 0, writePosition = 0, lastStart = 0, written = 0, delay = 0;
};
} // namespace morlex
