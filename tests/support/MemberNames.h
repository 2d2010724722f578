#pragma once

#include <juce_core/juce_core.h>

namespace morlex::test
{
/** The names of a JSON object's members in their order; empty for anything else. */
inline juce::StringArray memberNames (const juce::var& object)
{
    juce::StringArray names;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& member : dynamic->getProperties())
            names.add (member.name.toString());
    return names;
}
} // namespace morlex::test
