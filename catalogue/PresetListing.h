#pragma once

#include "catalogue/PresetEntry.h"
#include "catalogue/PresetRoots.h"

#include <vector>

namespace morlex
{
/**
    The presets of a hosted plug-in: its factory programs, then its preset files from the
    vendor rule folders, the user's preset folders and its own bundle. Walking folders is
    slow, so the file part is cached per process for five minutes, and for less when a
    watched folder changes; factory programs are read from the instance on every call.
    Never fails: missing folders and unreadable files give shorter lists. Message thread;
    the cache's lock is never held while folders are walked or the plug-in is asked.
*/
std::vector<PresetEntry> listPresets (juce::AudioPluginInstance& instance, const juce::PluginDescription& description);

/** The same for roots already worked out, with its own cache entry. */
std::vector<PresetEntry> collectPresets (juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                         const PresetRoots& roots);

/** The instance's programs that have names, then the given file presets. */
std::vector<PresetEntry> factoryPrograms (juce::AudioPluginInstance& instance, const std::vector<PresetEntry>& filePresets);

/** The tools' JSON array; "file" only while the file still exists. */
juce::var presetsToJson (const std::vector<PresetEntry>& presets);
} // namespace morlex
