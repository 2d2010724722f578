/*
 * Keeps one process-wide source label, created as "ai" on first use.
 */
#include "agent/ToolCallSource.h"

namespace morlex
{
juce::String& toolCallSource()
{
    static juce::String source { "ai" };
    return source;
}
} // namespace morlex
