/*
 * Cuts the plug-in chunk out of an NKS container, and searches raw preset data for a stretch that
 * begins like one of the given state chunks. Both work by byte offsets and give up on lengths that
 * run past the data. A match points into the caller's chunk vector, which must outlive it.
 */
#include "catalogue/EmbeddedState.h"
#include "catalogue/PresetBytes.h"

namespace morlex
{
using namespace PresetBytes;

juce::MemoryBlock nksPluginChunk (const juce::MemoryBlock& bytes)
{
    if (bytes.getSize() < 12 || ! tagAt (bytes, 0, "RIFF") || ! tagAt (bytes, 8, "NIKS"))
        return bytes;
    if (bytes.getSize() < 20)
        return {};

    std::uint64_t position = 12;
    while (has (bytes, position, 8))
    {
        const std::uint64_t length = le32 (bytes, position + 4);
        const auto payload = position + 8;
        if (! has (bytes, payload, length))
            return {};
        if (tagAt (bytes, position, "PCHK"))
            return slice (bytes, payload, length);
        // RIFF pads payloads to an even length: 5 bytes at offset 20 put the next header at 26.
        position = payload + length + (length & 1);
    }
    return {};
}

std::optional<EmbeddedMatch> findEmbeddedState (const std::vector<StateChunk>& chunks, const juce::MemoryBlock& data)
{
    constexpr std::uint64_t tagSize = 4, minimumCopy = 8;
    const auto size = (std::uint64_t) data.getSize();
    if (size < minimumCopy)
        return std::nullopt;

    for (const auto& chunk : chunks)
    {
        // A zero tag would match any run of padding.
        if (chunk.data.getSize() < minimumCopy || le32 (chunk.data, 0) == 0)
            continue;

        const auto* tag = PresetBytes::data (chunk.data);
        for (auto found = find (data, tag, (size_t) tagSize); found >= 0;
             found = find (data, tag, (size_t) tagSize, (std::uint64_t) found + 1))
        {
            const auto i = (std::uint64_t) found;
            if (i + minimumCopy > size)
                break;
            if (i == 0)
                return EmbeddedMatch { &chunk, 0, size };
            // Fewer than four bytes before the hit leave no room for a size field.
            if (i < 4)
                continue;

            // The size field before the copy may be written in either byte order.
            const auto remaining = size - i;
            const auto valid = [remaining] (std::uint64_t length) { return length >= 8 && length <= remaining; };
            const std::uint64_t big = be32 (data, i - 4), little = le32 (data, i - 4);
            std::optional<std::uint64_t> length;
            if (valid (big))
                length = big;
            // When both orders fit, a length reaching exactly to the end wins, then the smaller.
            // Bytes 00 00 01 00 read as 256 or 65536: with 70000 bytes remaining 256 is taken,
            // with 65536 remaining the latter.
            if (valid (little) && (! length || little == remaining || (*length != remaining && little < *length)))
                length = little;
            if (length)
                return EmbeddedMatch { &chunk, i, *length };
        }
    }
    return std::nullopt;
}
} // namespace morlex
