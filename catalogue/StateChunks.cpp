#include "catalogue/StateChunks.h"

#include "platform/Platform.h"

namespace morlex
{
namespace
{
const char* const componentChunk = "IComponent";
}

bool isVst3Instance (juce::AudioPluginInstance& instance)
{
    return instance.getPluginDescription().pluginFormatName == "VST3";
}

std::vector<StateChunk> stateChunks (juce::AudioPluginInstance& instance)
{
    if (! isVst3Instance (instance))
        return {};
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    if (state.isEmpty())
        return {};

    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    if (xml == nullptr)
        return {};
    const auto* component = xml->getChildByName (componentChunk);
    if (component == nullptr)
        return {};

    StateChunk chunk { componentChunk, {} };
    if (! chunk.data.fromBase64Encoding (component->getAllSubText()))
        return {};
    return { std::move (chunk) };
}

bool setStateChunk (juce::AudioPluginInstance& instance, const juce::String& name, const juce::MemoryBlock& data)
{
    if (! isVst3Instance (instance) || name != componentChunk)
        return false;
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement (componentChunk)->addTextElement (data.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (state, block);
    instance.setStateInformation (block.getData(), (int) block.getSize());
    return true;
}

juce::MemoryBlock readPresetBytes (const juce::File& file, juce::int64 limit)
{
    // Only regular files: a FIFO or a device among the presets must not hold the message thread.
    juce::MemoryBlock bytes;
    if (readRegularFile (file, (std::size_t) limit, bytes) != FileRead::ok)
        return {};
    return bytes;
}
} // namespace morlex
