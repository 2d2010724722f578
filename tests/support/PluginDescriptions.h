#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex::test
{
/**
    A VST3 plug-in description as a list or a saved document names one, by name and file
    (by default /plugins/<name>.vst3); nothing needs to be installed there.
*/
inline juce::PluginDescription vst3Description (const juce::String& name, const juce::String& file = {})
{
    juce::PluginDescription description;
    description.name = name;
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = file.isNotEmpty() ? file : "/plugins/" + name + ".vst3";
    return description;
}
} // namespace morlex::test
