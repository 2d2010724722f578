#pragma once

#include "catalogue/StateChunks.h"

#include <optional>

namespace morlex
{
/** A copy of one state chunk found inside a preset file's data. */
struct EmbeddedMatch final
{
    const StateChunk* chunk = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

/** The bytes that an embedded-state search must find at the start of a copy. */
inline constexpr std::uint64_t embeddedStatePrefix = 8;

/** The "PCHK" payload of an NKS preset (RIFF "NIKS"); empty for a broken one; any other data as it is. */
juce::MemoryBlock nksPluginChunk (const juce::MemoryBlock& bytes);

/**
    A copy of a state chunk inside the data: a position where the data begins like the
    chunk, and the copy's length from the 32-bit size (either byte order) just before
    it, or the whole data when the copy starts at 0. A copy must agree with the chunk
    over its first eight bytes, not just the first four, so that bytes that happen to
    share a short tag are never handed to the plug-in as its state.
*/
std::optional<EmbeddedMatch> findEmbeddedState (const std::vector<StateChunk>& chunks, const juce::MemoryBlock& data);
} // namespace morlex
