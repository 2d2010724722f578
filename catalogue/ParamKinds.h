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
    and kept. Where they are known they decide what is read-only (a meter category is read-only
    all the same); where they are not, the framework's marks do (not automatable or a meter
    category is read-only). Its bypass parameter and a name whose role is bypass make a bypass
    switch. Message thread; what the plug-in throws passes to the caller.
*/
std::vector<Kind> of (juce::AudioProcessor& instance);

/** The kind of the parameter at index in a list from of(); a setting when out of range. */
Kind at (const std::vector<Kind>& kinds, int index);

/** Why set_params leaves a parameter of this kind alone; empty for a setting. */
juce::String refusal (Kind kind);
} // namespace morlex::ParamKinds
