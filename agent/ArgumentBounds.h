#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The most a tool call's arguments may hold before any tool reads them. Names and values
    are resolved against every parameter of a plug-in, so a call of huge keys or of thousands
    of near misses would hold the message thread for seconds; it is refused at once instead.
*/
struct ArgumentBounds final
{
    static constexpr int maxTextChars = 4096;  // any string
    static constexpr int maxKeyChars = 256;    // any member name
    static constexpr int maxMembers = 256;     // members of one object
    static constexpr int maxItems = 256;       // items of one array
    static constexpr int maxDepth = 8;         // objects and arrays inside each other

    /** Why the arguments are refused, naming the member; "" when they are within bounds. Any thread. */
    static juce::String refusal (const juce::var& args);
};
} // namespace morlex
