/*
 * Reads a preset file into values and splices them into the matching FFBS blob of a plug-in's
 * state. The functions fit together in the order parse, findFfbsBlob with the preset's id,
 * makeStateBlob, and blobHoldsValues on the chunks read back afterwards. File and blob both start
 * with a 12-byte header ending in the value count, followed by 4-byte floats; the blob then has
 * its id, four more bytes, a name with its length, and a tail.
 */
#include "catalogue/FfpPreset.h"
#include "catalogue/PresetBytes.h"

#include <cmath>
#include <optional>

namespace morlex
{
namespace
{
using namespace PresetBytes;

constexpr std::uint64_t headerSize = 12;

// Needs at least four bytes; parse checks the size first.
bool isPrintableId (const juce::MemoryBlock& bytes)
{
    for (std::uint64_t i = 0; i < 4; ++i)
        if (data (bytes)[i] < 0x20 || data (bytes)[i] > 0x7e)
            return false;
    return true;
}

/** The value count of a blob whose values are all there, else nothing. */
std::optional<std::uint64_t> blobCount (const juce::MemoryBlock& blob, std::uint64_t after)
{
    if (blob.getSize() < headerSize || ! tagAt (blob, 0, "FFBS"))
        return std::nullopt;
    const std::uint64_t count = le32 (blob, 8);
    // The parameter after is how many bytes must follow the values: 12 when the id and name length
    // are read next, 0 when only the values matter. The 64-bit sum cannot wrap for a 32-bit count.
    if (! has (blob, 0, headerSize + 4 * count + after))
        return std::nullopt;
    return count;
}

bool isCustomData (const juce::MemoryBlock& bytes)
{
    return bytes.getSize() >= 4 && tagAt (bytes, 0, "CuSV");
}
} // namespace

bool FfpPreset::parse (const juce::MemoryBlock& bytes)
{
    if (bytes.getSize() <= 11 || ! isPrintableId (bytes))
        return false;
    const std::uint64_t count = le32 (bytes, 8);
    if (count == 0 || ! has (bytes, 0, headerSize + 4 * count))
        return false;

    id = tagText (bytes, 0);
    version = (std::int32_t) le32 (bytes, 4);
    values.clear();
    // The size check above ties count to the file's length, so a corrupt count cannot ask for a
    // huge allocation.
    values.reserve ((size_t) count);
    for (std::uint64_t i = 0; i < count; ++i)
        values.push_back (leFloat (bytes, headerSize + 4 * i));
    extra = slice (bytes, headerSize + 4 * count, bytes.getSize());
    return true;
}

const StateChunk* findFfbsBlob (const std::vector<StateChunk>& chunks, const juce::String& id)
{
    // The id directly follows the values: with 3 values it is at byte 24.
    for (const auto& chunk : chunks)
        if (const auto count = blobCount (chunk.data, 12); count && tagText (chunk.data, headerSize + 4 * *count) == id)
            return &chunk;
    return nullptr;
}

bool hasPresetMap (const std::vector<juce::File>& bundles, const juce::String& id, std::int32_t version)
{
    // The id comes from the preset file and is printable ASCII; punctuation is part of the name
    // the vendor wrote, but a separator would lead out of the folder, and no such file exists.
    if (id.containsChar ('/') || id.containsChar (juce::File::getSeparatorChar()))
        return false;
    // Id "ABCD" with version 2 gives "PresetMap_ABCD_2.ffpresetmap".
    const auto fileName = "PresetMap_" + id + "_" + juce::String (version) + ".ffpresetmap";
    for (const auto& bundle : bundles)
    {
        // Not getChildFile: the name is one entry, never a path to be taken apart.
        const auto folder = bundle.getChildFile ("Contents/Resources").getFullPathName();
        if (juce::File (folder + juce::File::getSeparatorChar() + fileName).existsAsFile())
            return true;
    }
    return false;
}

juce::MemoryBlock makeStateBlob (const StateChunk& blob, const FfpPreset& preset, const juce::String& name)
{
    const auto count = blobCount (blob.data, 12);
    if (! count)
        return {};
    // With 10 values the id is at 52, the name length at 60 and the name at 64.
    const std::uint64_t nameLength = le32 (blob.data, 20 + 4 * *count);
    const auto tailStart = 24 + 4 * *count + nameLength;
    if (! has (blob.data, 0, tailStart))
        return {};

    auto tail = slice (blob.data, tailStart, blob.data.getSize());
    if (isCustomData (preset.extra))
    {
        // The preset's custom-data section replaces the blob's; a blob without one keeps its tail.
        if (const auto custom = find (tail, "CuSV"); custom >= 0)
        {
            // Everything from the marker to the blob's end goes; tail bytes before it stay.
            tail.setSize ((size_t) custom);
            tail.append (preset.extra.getData(), preset.extra.getSize());
        }
    }

    juce::MemoryBlock result;
    result.append ("FFBS", 4);
    appendLE32 (result, le32 (blob.data, 4));
    // The count is the preset's and may differ from the blob's, which shifts all that follows.
    // Hence a new blob rather than a patch in place.
    appendLE32 (result, (std::uint32_t) preset.values.size());
    for (const auto value : preset.values)
        appendLEFloat (result, value);
    result.append (data (blob.data) + headerSize + 4 * *count, 8);
    // The length field counts UTF-8 bytes without a terminator, so "é" adds two.
    const juce::MemoryBlock nameBytes (name.toRawUTF8(), name.getNumBytesAsUTF8());
    appendLE32 (result, (std::uint32_t) nameBytes.getSize());
    result.append (nameBytes.getData(), nameBytes.getSize());
    result.append (tail.getData(), tail.getSize());
    return result;
}

bool blobHoldsValues (const std::vector<StateChunk>& chunks, const juce::String& name, const FfpPreset& preset)
{
    for (const auto& chunk : chunks)
    {
        // The first chunk of this name decides; later ones are not looked at.
        if (chunk.name != name)
            continue;
        const auto count = blobCount (chunk.data, 0);
        if (! count || *count < preset.values.size())
            return false;
        for (size_t i = 0; i < preset.values.size(); ++i)
        {
            const auto b = leFloat (chunk.data, headerSize + 4 * i);
            // The tolerance is relative above 1 and absolute below: 1000 may differ by 0.01, 0.2
            // by 0.00001. The negated test makes NaN count as a difference.
            if (! (std::abs (b - preset.values[i]) <= std::max (std::abs (b), 1.0f) * 1.0e-5f))
                return false;
        }
        return true;
    }
    return false;
}
} // namespace morlex
