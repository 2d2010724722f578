#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** The preset audition's figures of a render P against the base render B: level, tone per region
    at equal loudness, crest, width and P's true peak. Any thread. */
juce::var auditionFigures (const juce::var& preset, const juce::var& base);
} // namespace morlex
