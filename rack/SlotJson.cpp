/*
 * Turns one rack slot into a JSON object and reads two of its fields back. rackSlotToJson stores
 * the plug-in description as one line of XML and the state as JUCE's base-64 text;
 * descriptionFromSlotJson and decodeStateBlock reverse these and return false for text they cannot
 * use.
 */
#include "rack/SlotJson.h"

#include "rack/JsonLimits.h"

#include <limits>

namespace morlex
{
namespace
{
const juce::Identifier kPlugin ("plugin");
const juce::Identifier kPresetName ("preset_name");
const juce::Identifier kPresetEdited ("preset_edited");
const juce::Identifier kBypassed ("bypassed");
const juce::Identifier kParams ("params");
const juce::Identifier kExactParams ("exact_params");
const juce::Identifier kStateB64 ("state_b64");
} // namespace

juce::String pluginDescriptionText (const juce::PluginDescription& description)
{
    return description.createXml()->toString (juce::XmlElement::TextFormat().singleLine());
}

juce::var rackSlotToJson (const juce::PluginDescription& description,
                          const juce::String& presetName,
                          bool bypassed,
                          const juce::MemoryBlock* state,
                          const juce::var& params,
                          bool presetEdited,
                          const juce::var& exactParams)
{
    // Reference-counted: the var returned at the end takes it over, so there is no delete here.
    auto* slot = new juce::DynamicObject();
    slot->setProperty (kPlugin, pluginDescriptionText (description));
    slot->setProperty (kPresetName, presetName);
    // Written only when true; a missing key means not edited.
    if (presetEdited)
        slot->setProperty (kPresetEdited, true);
    slot->setProperty (kBypassed, bypassed);
    if (params.isObject())
        slot->setProperty (kParams, params);
    if (exactParams.isObject())
        slot->setProperty (kExactParams, exactParams);
    slot->setProperty (kStateB64, state != nullptr ? state->toBase64Encoding() : juce::String());
    return juce::var (slot);
}

bool descriptionFromSlotJson (const juce::var& slotJson, juce::PluginDescription& description)
{
    description = {};

    if (auto xml = parseXmlLimited (slotJson.getProperty (kPlugin, {}).toString()))
        if (description.loadFromXml (*xml))
            return true;

    // The caller still gets a name to show, with the other fields at their defaults.
    description = {};
    description.name = "unknown plugin";
    return false;
}

bool decodeStateBlock (const juce::String& text, juce::MemoryBlock& block)
{
    // The text is a byte count, a dot, then six bits per character; no dot, or nothing before it,
    // is refused.
    const int dot = text.indexOfChar ('.');
    if (dot <= 0)
        return false;

    // Ten digits hold the largest int, 2147483647, and cannot overflow the 64-bit parse below.
    const auto count = text.substring (0, dot);
    if (! count.containsOnly ("0123456789") || count.length() > 10)
        return false;

    const auto bytes = count.getLargeIntValue();
    // Keeps a short text from claiming a huge block: six characters after the dot carry 6 * 6 / 8
    // = 4 bytes, so a count of 4 passes and 5 is refused before anything is decoded.
    const auto carried = (juce::int64) (text.length() - dot - 1) * 6 / 8;
    if (bytes > std::numeric_limits<int>::max() || bytes > carried)
        return false;

    return block.fromBase64Encoding (text);
}

} // namespace morlex
