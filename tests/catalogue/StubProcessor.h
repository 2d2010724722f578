#pragma once

#include "fixtures/PassThroughProcessor.h"

#include <vector>

namespace morlex::test
{
/**
    An in-process processor that holds only parameters, for rules that read nothing
    but names and flags. Hosted fixtures cover what goes through the VST3 layer.
*/
class StubProcessor final : public fixtures::PassThroughProcessor
{
public:
    StubProcessor() : PassThroughProcessor ("Stub") {}

    explicit StubProcessor (const std::vector<const char*>& names) : PassThroughProcessor ("Stub")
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
};
} // namespace morlex::test
