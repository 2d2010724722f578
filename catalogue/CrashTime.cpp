/*
 * Converts between epoch milliseconds and ISO 8601 text through juce::Time, so both directions
 * share one format.
 */
#include "catalogue/CrashTime.h"

namespace morlex::CrashTime
{
juce::String toText (juce::int64 millisSinceEpoch)
{
    return juce::Time (millisSinceEpoch).toISO8601 (true);
}

juce::int64 fromText (const juce::String& text)
{
    return juce::Time::fromISO8601 (text).toMilliseconds();
}
} // namespace morlex::CrashTime
