#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** A tool result that succeeded: {"ok": true, "result": value}. Any thread. */
inline juce::var toolOk (const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", true);
    object->setProperty ("result", value);
    return juce::var (object);
}

/** A tool result that failed: {"ok": false, "error": text}. Any thread. */
inline juce::var toolError (const juce::String& text)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", false);
    object->setProperty ("error", text);
    return juce::var (object);
}
} // namespace morlex
