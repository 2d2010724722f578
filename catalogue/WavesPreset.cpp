/*
 * Finds the state chunk that a preset text refers to and builds a copy of it with another
 * parameter block spliced in. findXpstChunk matches by code or plug-in name and accepts only
 * chunks whose length fields and tags agree. replaceRealWorldParameters does not repeat those
 * checks, so its chunk should come from there.
 */
#include "catalogue/WavesPreset.h"
#include "catalogue/PresetBytes.h"

namespace morlex
{
using namespace PresetBytes;

namespace
{
const char* const blockOpen = "<Parameters Type=\"RealWorld\">";
const char* const blockClose = "</Parameters>";
// The big-endian length stored at byte 20 counts from this offset.
constexpr std::uint64_t xmlStart = 24;

juce::StringArray subComponentsOf (const juce::String& text)
{
    juce::StringArray codes;
    if (text.contains ("SubComp=\""))
    {
        // SubComp="ABCD,EFGH" yields two codes; the PluginSubComp element may add one more.
        const auto list = text.fromFirstOccurrenceOf ("SubComp=\"", false, false).upToFirstOccurrenceOf ("\"", false, false);
        codes.addTokens (list, ",", "");
    }
    codes.addIfNotAlreadyThere (xmlElementText (text, "PluginSubComp"));
    // An empty code would match a chunk whose code bytes are zero.
    codes.removeEmptyStrings();
    return codes;
}

bool isWellFormedXpst (const juce::MemoryBlock& chunk)
{
    const auto size = (std::uint64_t) chunk.getSize();
    if (size < 32 || ! tagAt (chunk, 24, "XPst"))
        return false;
    const auto open = find (chunk, blockOpen);
    if (open < 0)
        return false;
    // Added in 64 bits, so a length field near the 32-bit limit cannot wrap to a small end.
    const auto xmlEnd = (std::uint64_t) be32 (chunk, 20) + xmlStart;
    const std::uint64_t total = be32 (chunk, 0);
    // The XML must end within the total length, and that within the actual bytes.
    if (xmlEnd > size || total < xmlEnd || total > size)
        return false;
    const auto close = find (chunk, blockClose, (std::uint64_t) open + std::strlen (blockOpen));
    return close >= 0 && (std::uint64_t) close + std::strlen (blockClose) <= xmlEnd;
}
} // namespace

// Matches the bare tag only; an element written with attributes is not found.
juce::String xmlElementText (const juce::String& text, const juce::String& tag)
{
    const auto open = "<" + tag + ">";
    if (! text.contains (open))
        return {};
    return text.fromFirstOccurrenceOf (open, false, false).upToFirstOccurrenceOf ("<", false, false).trim();
}

juce::String realWorldParameters (const juce::String& text)
{
    const auto open = text.indexOf (blockOpen);
    if (open < 0)
        return {};
    const auto start = open + (int) std::strlen (blockOpen);
    // Searching from the end of the opening tag ignores a closing tag that stands earlier.
    const auto close = text.indexOf (start, blockClose);
    if (close < 0)
        return {};
    return text.substring (start, close);
}

// The result points into chunks and is valid only while that vector stays unchanged.
const StateChunk* findXpstChunk (const std::vector<StateChunk>& chunks, const juce::String& text)
{
    const auto codes = subComponentsOf (text);
    const auto pluginName = xmlElementText (text, "PluginName");

    for (const auto& chunk : chunks)
    {
        if (! isWellFormedXpst (chunk.data))
            continue;
        if (codes.contains (tagText (chunk.data, 12)))
            return &chunk;
        // The bytes after the XML may end the text early, which leaves the name intact.
        if (pluginName.isNotEmpty() && xmlElementText (asText (chunk.data, xmlStart), "PluginName") == pluginName)
            return &chunk;
    }
    return nullptr;
}

juce::MemoryBlock replaceRealWorldParameters (const StateChunk& chunk, const juce::String& parameters)
{
    const auto open = find (chunk.data, blockOpen);
    if (open < 0)
        return {};
    const auto start = (std::uint64_t) open + std::strlen (blockOpen);
    const auto close = find (chunk.data, blockClose, start);
    if (close < 0)
        return {};

    // Joins everything up to the opening tag's end, the new block, and the rest from the closing
    // tag on.
    auto result = slice (chunk.data, 0, start);
    const auto newLength = (std::uint64_t) parameters.getNumBytesAsUTF8();
    result.append (parameters.toRawUTF8(), (size_t) newLength);
    const auto rest = slice (chunk.data, (std::uint64_t) close, chunk.data.getSize());
    result.append (rest.getData(), rest.getSize());

    // Shrinking relies on unsigned wrap-around: from 100 to 80 bytes, change is 2^32 - 20, and
    // adding it to a field of 1000 gives 980.
    const auto change = (std::uint32_t) (newLength - ((std::uint64_t) close - start));
    putBE32 (result, 0, be32 (result, 0) + change);
    putBE32 (result, 20, be32 (result, 20) + change);
    return result;
}
} // namespace morlex
