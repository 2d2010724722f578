/*
 * Finds a preset text inside an fxb bank within a plug-in state and replaces it. findBankChunk
 * gives the chunk and offset that rebuildBankChunk takes; the match points into the caller's
 * chunks, which must outlive it.
 */
#include "catalogue/BankChunk.h"
#include "catalogue/PresetBytes.h"

namespace morlex
{
using namespace PresetBytes;

namespace
{
// Offsets from the bank's "CcnK". The size at byte 4 counts from byte 8, hence 160 - 8 = 152.
constexpr std::uint64_t sizeField = 156, chunkStart = 160, headerToSize = 152;
}

std::optional<BankMatch> findBankChunk (const std::vector<StateChunk>& chunks, const juce::MemoryBlock& text)
{
    const auto semicolon = find (text, ";");
    if (semicolon <= 3)
        return std::nullopt;
    const auto prefix = (std::uint64_t) semicolon + 1;

    for (const auto& chunk : chunks)
    {
        const auto size = (std::uint64_t) chunk.data.getSize();
        // Jump from one "CcnK" to the next: states can be large and this runs for every listed file.
        for (auto found = find (chunk.data, "CcnK"); found >= 0; found = find (chunk.data, "CcnK", (std::uint64_t) found + 1))
        {
            const auto i = (std::uint64_t) found;
            // Later hits lie further right and would fit even less.
            if (i + chunkStart + prefix > size)
                break;
            if (! tagAt (chunk.data, i + 8, "FBCh") || ! matches (chunk.data, i + chunkStart, text.getData(), (size_t) prefix))
                continue;
            // Both sizes must agree: 1000 data bytes need 1152 at byte 4. The 64-bit sums cannot
            // wrap.
            const std::uint64_t dataSize = be32 (chunk.data, i + sizeField);
            if ((std::uint64_t) be32 (chunk.data, i + 4) == dataSize + headerToSize && i + chunkStart + dataSize <= size)
                return BankMatch { &chunk, i };
        }
    }
    return std::nullopt;
}

juce::MemoryBlock rebuildBankChunk (const StateChunk& chunk, std::uint64_t offset, const juce::MemoryBlock& text)
{
    if (! has (chunk.data, 0, offset + sizeField))
        return {};
    auto result = slice (chunk.data, 0, offset + sizeField);
    appendBE32 (result, (std::uint32_t) text.getSize());
    result.append (text.getData(), text.getSize());
    // For a text of 1000 bytes this writes 1152, the relation findBankChunk checks.
    putBE32 (result, offset + 4, (std::uint32_t) (result.getSize() - offset - 8));
    return result;
}
} // namespace morlex
