#pragma once

#include "catalogue/StateChunks.h"

#include <vector>

namespace morlex
{
/**
    A FabFilter preset file: a 4-character id, a version, the parameter values and
    whatever follows them (a custom-data section when it begins with "CuSV"). The
    plug-in keeps the same values in an "FFBS" blob in its state, so a preset is loaded
    by rebuilding that blob from the file.
*/
struct FfpPreset final
{
    juce::String id;
    std::int32_t version = 0;
    std::vector<float> values;
    juce::MemoryBlock extra;

    /** False, leaving the preset as it was, for anything that is not a whole preset file. */
    bool parse (const juce::MemoryBlock& bytes);
};

/** The first FFBS blob among the chunks whose plug-in id equals id, or null. */
const StateChunk* findFfbsBlob (const std::vector<StateChunk>& chunks, const juce::String& id);

/** Whether a bundle marks presets of this id and version as written by an older version of the plug-in. */
bool hasPresetMap (const std::vector<juce::File>& bundles, const juce::String& id, std::int32_t version);

/** The blob rebuilt with the preset's values and name; empty when the blob is malformed. */
juce::MemoryBlock makeStateBlob (const StateChunk& blob, const FfpPreset& preset, const juce::String& name);

/** Whether the named chunk is an FFBS blob that now holds the preset's values. */
bool blobHoldsValues (const std::vector<StateChunk>& chunks, const juce::String& name, const FfpPreset& preset);
} // namespace morlex
