/*
 * Writes a hosted plug-in as one slot JSON object and reads two parts of it back: the description
 * and the state block. rackSlotToJson puts the description in as XML text and the state as base-64
 * text; descriptionFromSlotJson and decodeStateBlock reverse those two steps separately, each
 * returning false for input it can't read. The functions share only constant tables, so they may
 * be called in any order.
 */
#include "rack/state/SlotJson.h"

#include "platform/XmlLimits.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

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

const char* const encodingTable = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

/** The 6-bit value of a character, -1 for one the text form skips. */
int decodedValue (juce::juce_wchar c)
{
    // Characters from "+" on take part; those outside the alphabet count as 0, as the framework reads them.
    static const auto table = []
    {
        // The 80 entries run from '+' to 'z', and those not set below stay 0. '.' comes first in
        // the alphabet, so index 3 holds 0; 'A' follows, so index 22 holds 1.
        std::array<std::int8_t, 80> values {};
        for (int i = 0; i < 64; ++i)
            values[(size_t) (encodingTable[i] - '+')] = (std::int8_t) i;
        return values;
    }();

    // A character below '+' gives a negative index and one past 'z' gives 80 or more, so both are
    // skipped.
    const auto index = (int) c - '+';
    return index >= 0 && index < (int) table.size() ? table[(size_t) index] : -1;
}
} // namespace

// Bits collect in an accumulator and leave six at a time, lowest first. The single byte 255 gives
// '+' (63), then 'C' for the 3 that remains, so the text is "1.+C". An empty block gives "0.".
juce::String encodeStateBlock (const juce::MemoryBlock& block)
{
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    const auto size = block.getSize();

    std::string text = std::to_string (size) + ".";
    text.reserve (text.size() + (size * 8 + 5) / 6);

    std::uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < size; ++i)
    {
        bits |= (std::uint32_t) bytes[i] << held;
        held += 8;
        for (; held >= 6; held -= 6, bits >>= 6)
            text += encodingTable[bits & 63];
    }
    // Two or four bits are left over unless the size is a multiple of three; they leave as one
    // last character, with zeros above them.
    if (held > 0)
        text += encodingTable[bits & 63];

    return juce::String (text.data(), text.size());
}

juce::String pluginDescriptionText (const juce::PluginDescription& description)
{
    return description.createXml()->toString (juce::XmlElement::TextFormat().singleLine());
}

juce::var rackSlotToJson (const juce::PluginDescription& description, const SlotJsonParts& parts)
{
    auto* slot = new juce::DynamicObject();
    slot->setProperty (kPlugin, pluginDescriptionText (description));
    slot->setProperty (kPresetName, parts.presetName);
    if (parts.presetEdited)
        slot->setProperty (kPresetEdited, true);
    slot->setProperty (kBypassed, parts.bypassed);
    if (parts.params.isObject())
        slot->setProperty (kParams, parts.params);
    if (parts.exactParams.isObject())
        slot->setProperty (kExactParams, parts.exactParams);
    slot->setProperty (kStateB64, parts.state != nullptr ? encodeStateBlock (*parts.state) : juce::String());
    return juce::var (slot);
}

bool descriptionFromSlotJson (const juce::var& slotJson, juce::PluginDescription& description)
{
    description = {};

    if (auto xml = parseXmlLimited (slotJson.getProperty (kPlugin, {}).toString()))
        if (description.loadFromXml (*xml))
            return true;

    // Starts afresh, so nothing a failed load may have set stays beside the placeholder name.
    description = {};
    description.name = "unknown plugin";
    return false;
}

// The checks come before the block is touched, so a failure leaves the caller's block as it was.
bool decodeStateBlock (const juce::String& text, juce::MemoryBlock& block)
{
    const int dot = text.indexOfChar ('.');
    if (dot <= 0)
        return false;

    const auto count = text.substring (0, dot);
    // Ten digits are enough for the largest int and keep the count well within 64 bits.
    if (! count.containsOnly ("0123456789") || count.length() > 10)
        return false;

    const auto bytes = count.getLargeIntValue();
    // The whole bytes these characters can hold: two carry 12 bits, so 1 byte; four carry 3 bytes.
    const auto carried = (juce::int64) (text.length() - dot - 1) * 6 / 8;
    if (bytes > std::numeric_limits<int>::max() || bytes > carried)
        return false;

    block.setSize ((size_t) bytes);
    // Skipped characters were counted as carrying bits, so the loop can run out of text early; the
    // bytes it doesn't reach stay 0.
    block.fillWith (0);
    auto* out = static_cast<std::uint8_t*> (block.getData());
    size_t written = 0;

    std::uint32_t bits = 0;
    int held = 0;
    for (auto p = text.getCharPointer() + (dot + 1); ! p.isEmpty() && written < (size_t) bytes; ++p)
    {
        const int value = decodedValue (*p);
        if (value < 0)
            continue;

        bits |= (std::uint32_t) value << held;
        held += 6;
        for (; held >= 8 && written < (size_t) bytes; held -= 8, bits >>= 8)
            out[written++] = (std::uint8_t) (bits & 0xff);
    }
    if (held > 0 && written < (size_t) bytes)
        out[written] = (std::uint8_t) (bits & 0xff);

    return true;
}

} // namespace morlex
