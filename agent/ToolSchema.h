#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** The embedded description of every tool, as the chat's tool policy and the hub read it. Any thread. */
struct ToolSchema final
{
    /** The schema as the text it was written as, the same on every call. */
    static juce::String text();

    /** The same schema parsed once, for readers that look tools up in it. */
    static const juce::var& json();
};
} // namespace morlex
