#pragma once

#include "catalogue/StateChunks.h"

#include <optional>

namespace morlex
{
/** Where a state chunk carries an fxb bank ("CcnK" ... "FBCh") whose opaque chunk is a preset text. */
struct BankMatch final
{
    const StateChunk* chunk = nullptr;
    std::uint64_t offset = 0;
};

/**
    The first bank whose chunk data begins like the preset text, up to and including its
    first ";" (the text's format word, which must be longer than three characters).
*/
std::optional<BankMatch> findBankChunk (const std::vector<StateChunk>& chunks, const juce::MemoryBlock& text);

/** The chunk up to the bank's chunk data, then the text as the new chunk data; what followed is dropped. */
juce::MemoryBlock rebuildBankChunk (const StateChunk& chunk, std::uint64_t offset, const juce::MemoryBlock& text);
} // namespace morlex
