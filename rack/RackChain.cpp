/*
 * Copies a mono input across the buffer's other channels and decides which main bus layouts are
 * accepted.
 */
#include "rack/RackChain.h"

namespace morlex
{
RackChain::RackChain (juce::AudioPluginFormatManager& formats) : formatManager (formats) {}
RackChain::~RackChain() = default;

void RackChain::prepare (double, int, int) {}
bool RackChain::release() { return true; }
void RackChain::process (juce::AudioBuffer<float>&, juce::MidiBuffer&, SlotTaps*) {}
void RackChain::processBypassed (juce::AudioBuffer<float>&) {}

bool RackChain::spreadMonoInput (juce::AudioBuffer<float>& buffer, int inputChannels)
{
    // Channel 0 is the source, so copying starts at 1; with any other input count the buffer stays
    // as it is.
    if (inputChannels == 1)
        for (int ch = 1; ch < buffer.getNumChannels(); ++ch)
            buffer.copyFrom (ch, 0, buffer, 0, 0, buffer.getNumSamples());
    return false;
}

bool RackChain::isSupportedMainLayout (int inputs, int outputs)
{
    // Accepts 1 to 1, 1 to 2 and 2 to 2; 2 to 1 fails the last test.
    return (inputs == 1 || inputs == 2) && (outputs == 1 || outputs == 2) && outputs >= inputs;
}
} // namespace morlex
