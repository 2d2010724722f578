/*
 * Puts a RackChain behind JUCE's AudioProcessor interface. The host calls prepareToPlay before it
 * sends blocks, then processBlock, or processBlockBypassed while it has the plug-in bypassed, and
 * releaseResources once playback ends. The answers given inline are constants: one program, no
 * MIDI, no tail and no editor, so hasEditor and createEditor have to change together. getChain
 * hands out a reference to a member, which is valid only as long as the processor lives.
 */
#pragma once

#include "rack/RackChain.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex
{
/** The plug-in's audio processor: one per instance, the owner of every per-instance part. */
class RackProcessor final : public juce::AudioProcessor,
                            private juce::Timer
{
public:
    RackProcessor();
    ~RackProcessor() override;

    const juce::String getName() const override { return "Halvardin"; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Halvardin"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    RackChain& getChain() noexcept { return chain; }

private:
    void timerCallback() override {}

    // Must stay declared before chain: members are built in this order and destroyed in reverse,
    // so the chain's constructor gets a manager that already exists, and the chain is gone before
    // the manager is.
    juce::AudioPluginFormatManager formatManager;
    RackChain chain { formatManager };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackProcessor)
};
} // namespace morlex
