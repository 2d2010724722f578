#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex::test
{
/**
    An in-process processor that holds only parameters, for rules that read nothing
    but names and flags. Hosted fixtures cover what goes through the VST3 layer.
*/
class StubProcessor final : public juce::AudioProcessor
{
public:
    StubProcessor() = default;

    explicit StubProcessor (const std::vector<const char*>& names)
    {
        for (const auto* name : names)
            addFloat (juce::CharPointer_UTF8 (name));
    }

    juce::AudioParameterFloat& addFloat (const juce::String& name,
                                         juce::AudioParameterFloatAttributes attributes = {})
    {
        auto* parameter = new juce::AudioParameterFloat (juce::ParameterID { "p" + juce::String (getParameters().size()), 1 },
                                                         name, juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f,
                                                         attributes);
        addParameter (parameter);
        return *parameter;
    }

    const juce::String getName() const override { return "Stub"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};
} // namespace morlex::test
