#pragma once

#include <juce_core/juce_core.h>

namespace morlex::CrashTime
{
/** The time text of crash records: local ISO 8601 time with dividers and milliseconds. */
juce::String toText (juce::int64 millisSinceEpoch);

/** The moment a time text names, or 0 when it does not parse (which the rules treat as
    unparseable, like a missing time). */
juce::int64 fromText (const juce::String& text);
} // namespace morlex::CrashTime
