#pragma once

#include "catalogue/StateChunks.h"

#include <vector>

namespace morlex
{
/**
    Tells whether a preset file holds settings of one plug-in, by matching the file
    against the plug-in's current state: an FFBS blob for .ffp, an XPst chunk for .xps,
    else a bank chunk or an embedded copy of the state. The state is taken once, when
    the probe is built, and reused for every file of a listing scan or one load.
    Message thread (building it asks the plug-in for its state).
*/
class PresetProbe final
{
public:
    PresetProbe (juce::AudioPluginInstance& instance, std::vector<juce::File> bundles);

    bool holdsSettings (const juce::File& file) const;

    const std::vector<StateChunk>& getChunks() const { return chunks; }
    const std::vector<juce::File>& getBundles() const { return bundles; }

private:
    std::vector<StateChunk> chunks;
    std::vector<juce::File> bundles;
};
} // namespace morlex
