#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The one common role of a parameter ("attack", "threshold", "output_gain", "mix",
    "frequency", ...), read from its name and unit texts so that the tools can find the
    threshold or the mix of any plug-in; empty when no role or more than one applies.
    unitText is the label and the texts at 0 and 1, joined by spaces, so that a unit
    shown only in the texts still counts.
*/
juce::String parameterRole (const juce::String& name, const juce::String& unitText);
} // namespace morlex
