#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex
{
/**
    A guess of what a plug-in does, from words of its name: "eq", "dynamics", "limiter",
    "de-esser", "delay", "reverb", "saturation", "other" or "instrument". Any thread.
*/
juce::String categoryGuess (const juce::PluginDescription& description);
} // namespace morlex
