#pragma once

#include <juce_core/juce_core.h>

namespace morlex::test
{
/** The "name" of every row of a JSON array, joined with commas. */
inline juce::String namesOf (const juce::var& rows)
{
    juce::StringArray names;
    for (const auto& row : *rows.getArray())
        names.add (row["name"].toString());
    return names.joinIntoString (",");
}
} // namespace morlex::test
