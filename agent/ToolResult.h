#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The envelope every tool answers in, {ok: true, result} or {ok: false, error}, and the
    refusals that several tools share word for word. The page, the hub and the chat engine pass
    an envelope on unchanged. Stateless; any thread.
*/
struct ToolResult final
{
    static juce::var ok (const juce::var& result);
    static juce::var error (const juce::String& message);

    /** The answer of a call whose tool threw; what is the exception's text, "" when it carried none. */
    static juce::var threw (const juce::String& tool, const juce::String& what);
    /** The same answer's error text. */
    static juce::String threwText (const juce::String& tool, const juce::String& what);

    /** Whether an answer is an envelope that says ok. */
    static bool isOk (const juce::var& answer);

    /** A change whose plug-in code let another change move the rack under it. */
    static constexpr const char* chainChangedText = "the chain changed during this call; read chain_state and try again";
};
} // namespace morlex
