#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    What the AI service may ask of the rack: each tool command is tested against the tool
    schema before the rack's tool handler sees it. Refusals are tool results that go back to the
    service, never failures of the turn. Any thread.
*/

/** {"ok": false, "error": code}. */
juce::var toolRefusal (const juce::String& code);

/** Void when the AI may run the tool; otherwise the refusal, tested against the given schema
    text (the rack's own schema when it is empty). */
juce::var toolPolicyError (const juce::String& tool, const juce::var& args, const juce::String& schemaText);

/** The same, against the rack's own tool schema. */
juce::var toolPolicyError (const juce::String& tool, const juce::var& args);
} // namespace morlex
