#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex
{
class SlotTaps;

/** The ordered list of hosted plug-ins that the host's audio runs through. */
class RackChain final
{
public:
    explicit RackChain (juce::AudioPluginFormatManager& formats);
    ~RackChain();

    // any thread
    void prepare (double sampleRate, int blockSize, int channels);
    bool release();

    // audio thread: wait-free
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, SlotTaps* taps);
    void processBypassed (juce::AudioBuffer<float>& buffer);

    static bool spreadMonoInput (juce::AudioBuffer<float>& buffer, int inputChannels);
    static bool isSupportedMainLayout (int inputs, int outputs);

private:
    juce::AudioPluginFormatManager& formatManager;

    JUCE_DECLARE_NON_COPYABLE (RackChain)
};
} // namespace morlex
