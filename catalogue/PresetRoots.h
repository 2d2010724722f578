#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex
{
/**
    The folders that decide where one plug-in's presets are looked for: the standard
    preset roots (on Linux ~/.vst3/presets, /usr/share/vst3/presets,
    /usr/local/share/vst3/presets and the user's documents), the plug-in's own bundle,
    and the folders that known vendors' rules point at.
*/
struct PresetRoots final
{
    std::vector<juce::File> searchRoots;
    std::vector<juce::File> pluginFiles;
    std::vector<juce::File> vendorFolders;
};

PresetRoots presetRoots (const juce::PluginDescription& description);

/** The plug-in's own file or bundle folder, for a VST3 plug-in; nothing otherwise. */
std::vector<juce::File> pluginFilesOf (const juce::PluginDescription& description);

/** The standard preset roots, in the order they are searched. */
std::vector<juce::File> standardPresetRoots();

/** The manufacturer name as a folder-matching key: first word, "," and "." removed, lower case. */
juce::String vendorKey (const juce::String& manufacturer);

/** The existing folders that the vendor rules yield for this plug-in, starting from home. */
std::vector<juce::File> vendorPresetFolders (const juce::PluginDescription& description, const juce::File& home);

/**
    A vendor's or a plug-in's folder under parent: the child of that (legal) name, else
    the first child whose name fits loosely. An empty vendor name finds nothing, so a
    search root is never taken for a vendor's folder.
*/
enum class FolderKind { vendor, plugin };
juce::File findNamedFolder (const juce::File& parent, const juce::String& name, FolderKind kind);

/** For each search root, the plug-in's folder under its vendor's folder ("Presets" inside it when there is one). */
std::vector<juce::File> userPresetFolders (const juce::PluginDescription& description, const PresetRoots& roots);

/** Every folder whose change makes a cached list stale. */
std::vector<juce::File> watchedFolders (const juce::PluginDescription& description, const PresetRoots& roots,
                                        const std::vector<juce::File>& userFolders);
} // namespace morlex
