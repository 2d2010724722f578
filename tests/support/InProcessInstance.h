#pragma once

#include "support/StandInInstance.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

namespace morlex::test
{
/**
    A plug-in instance made in the test process, for what no hosted fixture can do on cue:
    throw from a call the test picks, change the chain from inside a parameter write, and
    tell when it is destroyed. Plain parameters, "Gain" and "Mix" unless named otherwise.
*/
class InProcessInstance final : public StandInInstance
{
public:
    /** Runs before a write reaches the parameter; it may throw or edit the chain. */
    std::function<void (const juce::String& name)> beforeWrite;
    /** Runs when the host asks for the state; it may throw. */
    std::function<void()> beforeSave;
    /** Runs when the host releases the instance's resources, as a slot leaves the chain. */
    std::function<void()> onRelease;
    bool* destroyed = nullptr;

    /** One parameter: its name and its step count (0 for a continuous one). */
    struct ParameterShape
    {
        const char* name;
        int steps = 0;
    };

    InProcessInstance() : InProcessInstance (std::vector<ParameterShape> { { "Gain", 0 }, { "Mix", 0 } }) {}

    explicit InProcessInstance (std::vector<ParameterShape> shapes)
    {
        for (const auto& shape : shapes)
            addHostedParameter (std::make_unique<Parameter> (*this, shape.name, shape.steps));
    }

    ~InProcessInstance() override
    {
        if (destroyed != nullptr)
            *destroyed = true;
    }

    static juce::PluginDescription description()
    {
        juce::PluginDescription d;
        d.name = "InProcess";
        d.manufacturerName = "Tests";
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/tests/InProcess.vst3";
        d.numInputChannels = d.numOutputChannels = 2;
        return d;
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description(); }
    const juce::String getName() const override { return "InProcess"; }
    void releaseResources() override
    {
        if (onRelease)
            onRelease();
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        if (beforeSave)
            beforeSave();
        juce::MemoryOutputStream out (dest, false);
        for (auto* p : getParameters())
            out.writeFloat (p->getValue());
    }

    void setStateInformation (const void* data, int size) override
    {
        juce::MemoryInputStream in (data, (size_t) size, false);
        for (auto* p : getParameters())
            if (in.getNumBytesRemaining() >= 4)
                p->setValue (in.readFloat());
    }

private:
    struct Parameter final : public juce::HostedAudioProcessorParameter
    {
        Parameter (InProcessInstance& o, juce::String n, int s) : owner (o), name (std::move (n)), steps (s) {}

        float getValue() const override { return value; }
        void setValue (float v) override
        {
            if (owner.beforeWrite)
                owner.beforeWrite (name);
            value = v;
        }
        float getDefaultValue() const override { return 0.5f; }
        juce::String getName (int) const override { return name; }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
        juce::String getParameterID() const override { return name.toLowerCase(); }
        int getNumSteps() const override { return steps > 0 ? steps : juce::AudioProcessor::getDefaultNumParameterSteps(); }
        bool isDiscrete() const override { return steps > 0; }

        InProcessInstance& owner;
        juce::String name;
        int steps = 0;
        float value = 0.5f;
    };
};
} // namespace morlex::test
