#pragma once

#include "catalogue/PresetEntry.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex
{
/**
    Loads one listed preset into a hosted instance: a factory program, a .vstpreset
    through the VST3 hosting, an XML .vpreset through the parameters, or a vendor's
    file through the plug-in's state. A preset that did not take is a failure: the
    earlier state is handed back and the sentence says so. Returns an empty text on
    success, else one sentence for the user. Message thread; the caller keeps the
    instance out of the audio path and catches what the plug-in throws.
*/
juce::String loadPreset (juce::AudioPluginInstance& instance, const PresetEntry& entry);

/** A vendor preset file applied through the plug-in's state and checked afterwards; bundles are the plug-in's own. */
juce::String applyPresetFile (juce::AudioPluginInstance& instance, const juce::File& file, const PresetEntry& entry,
                              const std::vector<juce::File>& bundles);
} // namespace morlex
