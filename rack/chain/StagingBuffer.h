#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace morlex
{
/**
    Scratch channels for hosted instances whose channel layout differs from the block's.
    One zeroed block of memory: a table of channel pointers followed by the channels.
    Sized on the message thread under the chain's slots lock; used by the audio thread.
*/
class StagingBuffer final
{
public:
    // message thread, slots lock held
    void resize (int channels, int samples);

    // audio thread: wait-free
    int getNumChannels() const noexcept { return channels; }
    int getNumSamples() const noexcept { return samples; }
    /** A buffer over the first count channels and length samples; it allocates nothing below 32 channels. */
    juce::AudioBuffer<float> view (int count, int length) const noexcept
    {
        return juce::AudioBuffer<float> (table, count, length);
    }

private:
    juce::HeapBlock<char> memory;
    float** table = nullptr;
    int channels = 0, samples = 0;
};
} // namespace morlex
