/*
 * Wraps the chain as a plug-in processor with one stereo bus each way and hands the host's
 * prepare, process, bypass and release calls on to it.
 */
#include "rack/RackProcessor.h"

namespace morlex
{
RackProcessor::RackProcessor()
    : juce::AudioProcessor (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                             .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // The format manager takes ownership of the format, so it is not deleted here.
    formatManager.addFormat (new juce::VST3PluginFormat());
}

RackProcessor::~RackProcessor() = default;

void RackProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    // The wider side counts: 1 input and 2 outputs prepare 2 channels.
    chain.prepare (sampleRate, blockSize, juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels(), 1));
}

void RackProcessor::releaseResources() { chain.release(); }

void RackProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Comes before the chain runs, because with 1 input and 2 outputs the second channel holds no
    // input of its own.
    RackChain::spreadMonoInput (buffer, getTotalNumInputChannels());
    chain.process (buffer, midi, nullptr);
}

void RackProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    chain.processBypassed (buffer);
}

bool RackProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return RackChain::isSupportedMainLayout (layouts.getMainInputChannels(), layouts.getMainOutputChannels());
}
} // namespace morlex
