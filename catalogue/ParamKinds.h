#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex::ParamKinds
{
/**
    What a hosted parameter is for. Only settings are the tools' to set and to probe: a
    read-only parameter is the plug-in's report (a meter, the sample rate it runs at), a
    program selector loads a whole factory program over every setting, and a bypass switch
    is the slot's business.
*/
enum class Kind
{
    setting,
    readOnly,
    program,
    bypass
};

/**
    One kind per parameter of the instance, in index order. A VST3 plug-in flags its
    parameters in its edit controller, which the framework keeps to itself: the flags are read
    once per plug-in and process from a side controller that the plug-in's own factory makes,
    and kept. The framework's marks count as well (not automatable or a meter category is
    read-only, its bypass parameter is a bypass switch), and so does a name whose role is
    bypass. Message thread; what the plug-in throws passes to the caller.
*/
std::vector<Kind> of (juce::AudioProcessor& instance);

/**
    Whether the instance's kinds come from the plug-in's own VST3 flags. The framework's VST3
    hosting takes the values such a plug-in's processor reports for its read-only parameters
    into no cache the host reads (they reach only the plug-in's edit controller): those values
    are the last ones the plug-in reloaded its parameters with, not what it measures now.
*/
bool flagsKnown (juce::AudioProcessor& instance);

/** The kind of the parameter at index in a list from of(); a setting when out of range. */
Kind at (const std::vector<Kind>& kinds, int index);

/** Why set_params leaves a parameter of this kind alone; empty for a setting. */
juce::String refusal (Kind kind);
} // namespace morlex::ParamKinds
