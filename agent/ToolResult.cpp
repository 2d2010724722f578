#include "agent/ToolResult.h"

namespace morlex
{
juce::var ToolResult::ok (const juce::var& result)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", true);
    object->setProperty ("result", result);
    return juce::var (object);
}

juce::var ToolResult::error (const juce::String& message)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", false);
    object->setProperty ("error", message);
    return juce::var (object);
}

juce::var ToolResult::threw (const juce::String& tool, const juce::String& what) { return error (threwText (tool, what)); }

juce::String ToolResult::threwText (const juce::String& tool, const juce::String& what)
{
    return what.isEmpty() ? "tool " + tool + " threw an unknown exception" : "tool " + tool + " threw: " + what;
}

bool ToolResult::isOk (const juce::var& answer)
{
    return static_cast<bool> (answer.getProperty ("ok", false));
}
} // namespace morlex
