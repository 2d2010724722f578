/*
 * Looks up one parameter's recorded texts and read-only flag by index, and shows a normalised
 * value through such a list or, failing that, through the plug-in.
 */
#include "catalogue/ValueStrings.h"

#include <cmath>

namespace morlex::ParamAccess
{
ValueStrings::ValueStrings (juce::AudioProcessor& instance)
{
    // Both vectors get one entry per parameter, so a parameter's index serves for either.
    const auto count = (size_t) instance.getParameters().size();
    strings.resize (count);
    readOnly.assign (count, false);
}

const juce::StringArray* valueStringsAt (const ValueStrings* record, int index)
{
    if (record == nullptr || index < 0 || (size_t) index >= record->strings.size())
        return nullptr;
    const auto& list = record->strings[(size_t) index];
    return list.isEmpty() ? nullptr : &list;
}

bool isMarkedReadOnly (const ValueStrings* record, int index)
{
    return record != nullptr && record->flagsKnown && index >= 0
           && (size_t) index < record->readOnly.size() && record->readOnly[(size_t) index];
}

juce::String textFor (juce::AudioProcessorParameter& parameter, float value, const juce::StringArray* list)
{
    // A single text cannot tell positions apart.
    if (list != nullptr && list->size() > 1)
    {
        // A plug-in that reports NaN reads as its first position rather than an undefined one.
        const auto clamped = std::isnan (value) ? 0.0f : juce::jlimit (0.0f, 1.0f, value);
        // Five texts have positions 0 to 4, so 0.5 selects entry 2 and 0.7 (2.8) selects entry 3.
        const auto position = (double) (list->size() - 1) * (double) clamped;
        return (*list)[(int) std::nearbyint (position)]; // halves to even
    }
    return parameter.getText (value, 64);
}
} // namespace morlex::ParamAccess
