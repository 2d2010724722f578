#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** The tail a refusal of an unknown name ends with: " (available: a, b, ...)" naming the first
    20, or "" when there are none. Any thread. */
juce::String availableNamesTail (const juce::StringArray& names);
} // namespace morlex
