#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The page a listing tool answers: at most limit items (1 to 200, 50 when not given) from
    offset on (0 when not given), after the caller's filters. Stateless; any thread.
*/
struct ToolPage final
{
    static constexpr int defaultLimit = 50;
    static constexpr int maxLimit = 200;

    int limit = defaultLimit;
    int offset = 0;

    /** Reads limit and offset; "" or the error text for a value out of range or not whole. */
    juce::String read (const juce::var& args);

    /**
        Sets the listing member (name) to this page of the items, then total (all items) and
        next_offset (where the next page starts, null on the last page).
    */
    void answer (juce::DynamicObject& result, const juce::Identifier& name, const juce::Array<juce::var>& items) const;
};

/** The trimmed "query" argument in lower case; empty when none was given. */
juce::String queryArg (const juce::var& args);
} // namespace morlex
