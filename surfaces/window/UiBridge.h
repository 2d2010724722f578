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
    The gate from the rack's outside surfaces (the editor's page and the hub's developer "ui."
    tools) to the tools, the conversation, the rename, the hosted editors and the window state.
    It decides which tools the window may call, marks the window's calls with the source "ui",
    stops a running chat turn when the window replaced or reordered the rack under it, and
    answers for the conversation when the rack has no chat.

    The processor fills the hooks; any hook may be empty. Message thread only.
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
        /** An error text, empty when the editor opened. */
        std::function<juce::String (int)> openPluginEditor;
        std::function<void (int)> closePluginEditor;
        /** Void when the rack has no chat. */
        std::function<juce::var()> chatState;
        std::function<juce::var (const juce::String&)> chatSend;
        std::function<juce::var()> chatStop;
        std::function<juce::var()> chatNew;
        std::function<juce::var (const juce::String&)> chatOpen;
        std::function<juce::var()> chatDiagnostics;
        std::function<void()> chatStopBecauseRackChanged;
    };

    using Reply = std::function<void (const juce::var&)>;
    using StillWanted = std::function<bool()>;

    UiBridge (ToolDispatcher* tools, RackChain* chain, Hooks hooks);

    // message thread ------------------------------------------------------------------

    /** The document the page polls; chatRevision is the conversation revision the page shows
        (any value: only a number equal to the present one leaves the conversation out). */
    juce::var state (const juce::var& chatRevision);

    /** A window tool call (also the hub's "ui.call"), run now; refused for tools the window may not call. */
    juce::var callFromWindow (const juce::String& tool, const juce::var& args);

    /** The page's "call": a window capture measure waits in the capture queue, everything else
        is answered at once. reply always gets one tool result. */
    void callFromWindowAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted);

    /** True for the one form of measure the window may run: a capture of the rack as it is,
        optionally frozen, or a frozen capture measured again. */
    static bool isWindowCapture (const juce::String& tool, const juce::var& args);

    /** The tools the window may call besides its capture measure. */
    static const juce::StringArray& windowTools();

    // The page's natives; each returns the reply the page gets.
    juce::var setName (const juce::String& text);
    juce::var openEditor (int slot);
    juce::var closeEditor (int slot);
    juce::var chatSend (const juce::String& text);
    juce::var chatStop();
    juce::var chatNew();
    juce::var chatOpen (const juce::String& conversationId);
    juce::var chatDiagnostics();

    /** The hub's developer tools ("ui.state", "ui.call", "ui.chat_send"), only while
        MORLEX_DEV_UI_HUB is "1"; handled is false for every call the dispatcher should answer. */
    std::pair<juce::var, bool> handleHubUiCall (const juce::String& tool, const juce::var& args);

    const Hooks& hooks() const noexcept { return rackHooks; }

private:
    ToolDispatcher* const tools;
    RackChain* const chain;
    const Hooks rackHooks;

    JUCE_DECLARE_NON_COPYABLE (UiBridge)
};
} // namespace morlex
