/*
 * Converts source guesses into a JSON array, keeping their order; an empty list gives an empty
 * array.
 */
#include "catalogue/SourceLabels.h"

namespace morlex
{
juce::var labelsToJson (const std::vector<SourceLabel>& labels)
{
    juce::Array<juce::var> array;
    for (const auto& guess : labels)
    {
        // Reference-counted: the var that wraps it below takes ownership.
        auto* object = new juce::DynamicObject();
        object->setProperty ("label", guess.label);
        object->setProperty ("confidence", guess.confidence);
        array.add (juce::var (object));
    }
    return array;
}
} // namespace morlex
