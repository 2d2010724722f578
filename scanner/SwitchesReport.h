#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex
{
/** The JSON report on the switch-like parameters (2 to 64 steps) of one plug-in,
    made from an instance created for it at 48 kHz with 512-sample blocks. When no
    instance can be made the report carries the framework's reason under "error". */
juce::var makeSwitchesReport (juce::AudioPluginFormat& format, const juce::PluginDescription& description);

/** True when a switch's position texts are names rather than its position numbers:
    at least two, none blank, no two equal ignoring case, one differing from its position. */
bool textsAreNamed (const juce::var& texts);
} // namespace morlex
