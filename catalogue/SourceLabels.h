#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace morlex
{
/** One guess of what kind of source the rack's input is. */
struct SourceLabel final
{
    juce::String label;
    double confidence = 0.0;
};

/** [{"label": ..., "confidence": ...}] in the given order. */
juce::var labelsToJson (const std::vector<SourceLabel>& labels);
} // namespace morlex
