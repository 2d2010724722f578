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

/**
    Makes the factory program current and hands its values to the plug-in's processor at once:
    a VST3 program change otherwise reaches only the edit controller, and the sound stays as
    it was. Message thread; the caller keeps the instance out of the audio path.
*/
void selectProgram (juce::AudioPluginInstance& instance, int program);

/**
    Before a saved state goes back into the instance: when the values name another factory
    program than the current one, that program is selected first, so that the state is laid
    over the program it was taken with. A plug-in that loads a program whenever its state
    names a program other than the current one would otherwise load it over the state.
*/
void selectSavedProgram (juce::AudioPluginInstance& instance, const std::vector<std::pair<int, float>>& savedValues);

/** A vendor preset file applied through the plug-in's state and checked afterwards; bundles are the plug-in's own. */
juce::String applyPresetFile (juce::AudioPluginInstance& instance, const juce::File& file, const PresetEntry& entry,
                              const std::vector<juce::File>& bundles);
} // namespace morlex
