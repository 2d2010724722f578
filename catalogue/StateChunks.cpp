#include "catalogue/StateChunks.h"

#include "platform/FileReading.h"
#include "platform/XmlLimits.h"

#include <limits>

namespace morlex
{
namespace
{
const char* const componentChunk = "IComponent";

/** The hosting layer's state document, through the bounded reader: a magic number, the text's
    length and the text, as the framework writes it. */
std::unique_ptr<juce::XmlElement> hostStateXml (const juce::MemoryBlock& state)
{
    constexpr juce::uint32 magic = 0x21324356;
    const auto* bytes = static_cast<const char*> (state.getData());
    if (state.getSize() <= 8 || juce::ByteOrder::littleEndianInt (bytes) != magic)
        return {};
    const auto length = (std::size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    const auto available = juce::jmin (length, state.getSize() - 8);
    if (available == 0)
        return {};
    // The document is the state and one element around it: as long as the state, two deep.
    XmlReadLimits limits;
    limits.maxBytes = available;
    limits.maxDepth = 4;
    return parseXmlLimited (juce::String::fromUTF8 (bytes + 8, (int) juce::jmin (available, (std::size_t) std::numeric_limits<int>::max())),
                            limits);
}
} // namespace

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

    const auto xml = hostStateXml (state);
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
