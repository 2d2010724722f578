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

/** The "PCHK" payload of an NKS preset (RIFF "NIKS"); empty for a broken one; any other data as it is. */
juce::MemoryBlock nksPluginChunk (const juce::MemoryBlock& bytes);

/**
    A copy of a state chunk inside the data: a position where the data begins with the
    chunk's first four bytes, and the copy's length from the 32-bit size (either byte
    order) just before it, or the whole data when the copy starts at 0. Only the tag is
    compared: plug-in frameworks begin a state with a tag and its length, and the length
    differs between presets. Whether the plug-in took the copy is checked after the load.
*/
std::optional<EmbeddedMatch> findEmbeddedState (const std::vector<StateChunk>& chunks, const juce::MemoryBlock& data);
} // namespace morlex
