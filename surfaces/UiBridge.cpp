/*
 * Passes the window's tool calls to the dispatcher under the source label "ui", either waiting for
 * the result or handing over a reply callback.
 */
#include "surfaces/UiBridge.h"

#include "agent/ToolCallSource.h"
#include "agent/ToolDispatcher.h"

namespace morlex
{
// The pointers are kept, not owned. Window calls use the dispatcher unchecked, so it must be
// non-null and outlive them.
UiBridge::UiBridge (ToolDispatcher* dispatcher, RackChain* rackChain, Hooks hooks)
    : tools (dispatcher), chain (rackChain), rackHooks (std::move (hooks))
{
}

std::pair<juce::var, bool> UiBridge::handleHubUiCall (const juce::String& tool, const juce::var& args)
{
    juce::ignoreUnused (tool, args, chain);
    return { juce::var(), false };
}

juce::var UiBridge::callFromWindow (const juce::String& tool, const juce::var& args)
{
    const ToolCallSourceScope source ("ui");
    return tools->call (tool, args);
}

void UiBridge::callFromWindowAsync (const juce::String& tool, const juce::var& args,
                                    std::function<void (const juce::var&)> reply)
{
    const ToolCallSourceScope source ("ui");
    // The last argument always answers true, so a window call never counts as abandoned.
    tools->callAsync (tool, args, std::move (reply), [] { return true; });
}
} // namespace morlex
