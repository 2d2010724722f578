#pragma once

#include "catalogue/StateChunks.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morlex::fuzz
{
/**
    One fuzz input read as two parts, a preset file and a plug-in's state chunk: the
    first byte picks where the input is cut, so the fuzzer explores both sides at once.
*/
struct PresetAndState
{
    juce::MemoryBlock preset;
    std::vector<StateChunk> chunks;

    PresetAndState (const std::uint8_t* data, std::size_t size)
    {
        if (size == 0)
            return;
        const auto rest = size - 1;
        const auto cut = rest == 0 ? 0 : (std::size_t) data[0] * rest / 255;
        preset = juce::MemoryBlock (data + 1, cut);
        chunks.push_back ({ "IComponent", juce::MemoryBlock (data + 1 + cut, rest - cut) });
    }
};
} // namespace morlex::fuzz
