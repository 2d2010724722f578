#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace morlex
{
/** True for this rack's own plug-in, which the catalogue never scans or forgets. */
bool isOwnPlugin (const juce::String& identifier);

/** The outermost ".vst3" folder that holds the path, or the path itself when there is none. */
juce::String vst3BundleOf (const juce::String& path);

/** True when the text is an absolute path at which a file or folder exists. */
bool isExistingAbsolutePath (const juce::String& text);

/** True for a VST3 description that names a file which is no longer there. */
bool vst3FileMissing (const juce::PluginDescription& description);

/** Finds the installed copy of a saved plug-in whose file is gone: by its ids, by its
    name and maker, or by its bundle's file name in one of the folders. */
std::optional<juce::PluginDescription> matchKnownPlugin (const juce::PluginDescription& saved,
                                                         const juce::Array<juce::PluginDescription>& known,
                                                         const juce::StringArray& folders);
} // namespace morlex
