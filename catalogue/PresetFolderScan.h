#pragma once

#include "catalogue/PresetEntry.h"
#include "catalogue/PresetRoots.h"

#include <vector>

namespace morlex
{
/** ffp, fxp, fxb, nksf, nksfx, toy or xps, ignoring case: vendors' formats that need the preset probe. */
bool hasVendorPresetExtension (const juce::File& file);

/** Whether a file of no known preset format is worth probing: not hidden, not media or code, 17 bytes to 8 MiB. */
bool isPresetCandidate (const juce::File& file);

/**
    The preset files of one plug-in: the vendor rule folders, then the user folders, then
    the bundle's own preset folders, each in path order; one entry per category and
    name (a loadable file wins over an unloadable one). The preset probe asks the
    instance for its state once, and only when a file needs it. Message thread.
*/
std::vector<PresetEntry> scanPresetFolders (juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                            const PresetRoots& roots, const std::vector<juce::File>& userFolders);
} // namespace morlex
