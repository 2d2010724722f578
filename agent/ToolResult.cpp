/*
 * Builds the envelopes that tools answer with and reads their ok flag back, both through the
 * shared JsonKeys so that writer and reader agree on the names.
 */
#include "agent/ToolResult.h"

#include "platform/JsonKeys.h"

namespace morlex
{
juce::var ToolResult::ok (const juce::var& result)
{
    const auto& keys = JsonKeys::get();
    auto* object = new juce::DynamicObject();
    object->setProperty (keys.ok, true);
    object->setProperty (keys.result, result);
    // The var takes over the reference-counted object, so the plain new needs no delete.
    return juce::var (object);
}

juce::var ToolResult::error (const juce::String& message)
{
    const auto& keys = JsonKeys::get();
    auto* object = new juce::DynamicObject();
    object->setProperty (keys.ok, false);
    object->setProperty (keys.error, message);
    return juce::var (object);
}

juce::var ToolResult::threw (const juce::String& tool, const juce::String& what) { return error (threwText (tool, what)); }

juce::String ToolResult::threwText (const juce::String& tool, const juce::String& what)
{
    return what.isEmpty() ? "tool " + tool + " threw an unknown exception" : "tool " + tool + " threw: " + what;
}

bool ToolResult::isOk (const juce::var& answer)
{
    // An answer that is no object, or has no ok member, falls back to false.
    return static_cast<bool> (answer.getProperty (JsonKeys::get().ok, false));
}
} // namespace morlex
