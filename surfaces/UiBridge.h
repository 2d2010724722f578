#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace morlex
{
class RackChain;
class ToolDispatcher;

/**
    The gate from the rack's page and the hub's page tools to the tools and the processor.
    The processor fills the hooks; the bridge keeps them by value. Message thread only.

    This build has the hooks and the window's tool calls with their "ui" source label. The
    page's own calls and the hub's page tools come with the page: until then no hub call is
    handled here.
*/
class UiBridge final
{
public:
    struct Hooks
    {
        std::function<juce::String()> rackName;
        std::function<void (const juce::String&)> setRackName;
        std::function<juce::var()> identity;
        std::function<float()> inputPeakDb;
        std::function<float()> outputPeakDb;
        std::function<juce::var()> hubStatus;
        std::function<juce::String()> restoreSummary;
        std::function<juce::var()> activity;
        std::function<std::vector<std::uint64_t>()> openEditorWindows;
        std::function<juce::String (int)> openPluginEditor;
        std::function<void (int)> closePluginEditor;
        std::function<juce::var()> chatState;
        std::function<juce::var (const juce::String&)> chatSend;
        std::function<juce::var()> chatStop;
        std::function<juce::var()> chatNew;
        std::function<juce::var (const juce::String&)> chatOpen;
        std::function<juce::var()> chatDiagnostics;
        std::function<void()> chatStopBecauseRackChanged;
    };

    UiBridge (ToolDispatcher* tools, RackChain* chain, Hooks hooks);

    // message thread
    /** The hub's page tools; handled is false for every tool the dispatcher should answer. */
    std::pair<juce::var, bool> handleHubUiCall (const juce::String& tool, const juce::var& args);

    /** The window's tool calls, marked "ui" in the activity lines for their duration. */
    juce::var callFromWindow (const juce::String& tool, const juce::var& args);
    void callFromWindowAsync (const juce::String& tool, const juce::var& args,
                              std::function<void (const juce::var&)> reply);

    const Hooks& hooks() const noexcept { return rackHooks; }

private:
    ToolDispatcher* const tools;
    RackChain* const chain;
    const Hooks rackHooks;

    JUCE_DECLARE_NON_COPYABLE (UiBridge)
};
} // namespace morlex
