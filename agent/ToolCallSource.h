#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    Who issued the tool call that runs now: "ai" for the chat engine and the hub, "ui" for the
    rack's own window. One label per process, "ai" whenever no call runs; the dispatcher writes
    it into every activity line it adds. Message thread only, so one label serves every rack
    of the process.
*/
juce::String& toolCallSource();

/** Sets the label for as long as it lives and puts the old one back, also when the call throws. */
class ToolCallSourceScope final
{
public:
    explicit ToolCallSourceScope (const juce::String& source) : saved (toolCallSource())
    {
        toolCallSource() = source;
    }

    ~ToolCallSourceScope() { toolCallSource() = saved; }

private:
    const juce::String saved;
    JUCE_DECLARE_NON_COPYABLE (ToolCallSourceScope)
};
} // namespace morlex
