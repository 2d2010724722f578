/*
 * Passes requests from the rack's page and the hub's developer tools on to the tool dispatcher or
 * to a hook, and turns each outcome into one reply. A tool call is checked against the tool table
 * in callFromWindow, runs under the source "ui", and may then stop the running chat turn.
 * callFromWindowAsync splits off captures, which the dispatcher answers later, and sends the rest
 * through callFromWindow. Conversation calls bypass the dispatcher: where the hook is empty or
 * returns no object, the reply is made here.
 */
#include "surfaces/window/UiBridge.h"

#include "agent/ToolCallSource.h"
#include "agent/ToolDispatcher.h"
#include "agent/ToolResult.h"
#include "agent/ToolTable.h"
#include "chat/ChatDiagnostics.h"
#include "surfaces/window/WindowState.h"

namespace morlex
{
namespace
{
const char* const noChatText = "Halvardin is not set up on this computer.";

/** Calls that replace or reorder the rack, or step its history, under a running chat turn. */
bool replacesRack (const juce::String& tool, const juce::var& args)
{
    const auto change = rackChangeOf (tool, args);
    return change == RackChange::replaces || change == RackChange::steps;
}
} // namespace

// Both pointers are kept without being owned. state and callFromWindow dereference them unchecked,
// so they must be non-null and outlive the bridge.
UiBridge::UiBridge (ToolDispatcher* dispatcher, RackChain* rackChain, Hooks hooks)
    : tools (dispatcher), chain (rackChain), rackHooks (std::move (hooks))
{
}

const juce::StringArray& UiBridge::windowTools()
{
    // Built once, on the first call, so the rows of the tool table are taken as fixed for the life
    // of the process. Rows marked captureOnly are left out, because those calls also have their
    // arguments checked in isWindowCapture.
    static const juce::StringArray names = []
    {
        juce::StringArray allowed;
        for (const auto& row : toolRows())
            if (row.window == Window::allowed || row.window == Window::itsOwn)
                allowed.add (row.name);
        return allowed;
    }();
    return names;
}

bool UiBridge::isWindowCapture (const juce::String& tool, const juce::var& args)
{
    const auto* row = findTool (tool);
    if (row == nullptr || row->window != Window::captureOnly)
        return false;
    auto* object = args.getDynamicObject();
    if (object == nullptr || args.getProperty ("of", juce::var()).toString() != "capture")
        return false;

    // Every member must match one of the permitted forms, so an unknown argument refuses the whole
    // call. {"of": "capture", "freeze": true} passes; adding a capture_id refuses it, as does
    // "freeze": false or "classify": true.
    const auto& members = object->getProperties();
    // Looked up before the loop so that the answer does not depend on whether freeze or capture_id
    // comes first.
    const bool hasCaptureId = members.contains ("capture_id");
    for (int i = 0; i < members.size(); ++i)
    {
        const auto name = members.getName (i).toString();
        const auto& value = members.getValueAt (i);
        if (name == "of")
            continue;
        if (name == "classify" && value.isBool() && ! (bool) value)
            continue;
        if (name == "freeze" && value.isBool() && (bool) value && ! hasCaptureId)
            continue;
        if (name == "capture_id" && value.isString())
            continue;
        return false;
    }
    return true;
}

juce::var UiBridge::state (const juce::var& chatRevision)
{
    JUCE_ASSERT_MESSAGE_THREAD
    return WindowState::build (*tools, *chain, rackHooks, chatRevision);
}

// A capture also passes this gate, so one that comes through "ui.call" runs synchronously here
// instead of through callAsync.
juce::var UiBridge::callFromWindow (const juce::String& tool, const juce::var& args)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! windowTools().contains (tool) && ! isWindowCapture (tool, args))
        return ToolResult::error ("the rack window cannot call " + tool);

    const ToolCallSourceScope source ("ui");
    auto result = tools->call (tool, args);
    // The turn is stopped only after the call reports ok: a refused or failed call leaves the
    // conversation running. A result without an "ok" member counts as failed.
    if (replacesRack (tool, args) && (bool) result.getProperty ("ok", false) && rackHooks.chatStopBecauseRackChanged)
        rackHooks.chatStopBecauseRackChanged();
    return result;
}

void UiBridge::callFromWindowAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (isWindowCapture (tool, args))
    {
        // The source is set only until this function returns; work the dispatcher does for the
        // capture after that runs outside the scope.
        const ToolCallSourceScope source ("ui");
        tools->callAsync (tool, args, std::move (reply), std::move (stillWanted));
        return;
    }

    // The reply comes before this function returns, and stillWanted is not asked, since nothing
    // waits.
    const auto result = callFromWindow (tool, args);
    if (reply)
        reply (result);
}

juce::var UiBridge::setName (const juce::String& text)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto name = text.trim();
    // Tested after trimming, so a name of blanks alone is refused and the rack keeps its present
    // one.
    if (name.isEmpty())
        return ToolResult::error ("the rack needs a name");
    if (rackHooks.setRackName)
        rackHooks.setRackName (name);
    // Reads the name back from the rack, so the page shows what the rack holds now, even if that
    // differs from the text it sent.
    return ToolResult::ok (rackHooks.rackName ? rackHooks.rackName() : name);
}

juce::var UiBridge::openEditor (int slot)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! rackHooks.openPluginEditor)
        return ToolResult::error ("this rack has no window to open editors in");
    const auto problem = rackHooks.openPluginEditor (slot);
    if (problem.isNotEmpty())
        return ToolResult::error (problem);
    return ToolResult::ok (slot);
}

juce::var UiBridge::closeEditor (int slot)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (rackHooks.closePluginEditor)
        rackHooks.closePluginEditor (slot);
    // Closing succeeds whether or not there is a hook, as the hook reports nothing back.
    return ToolResult::ok (slot);
}

juce::var UiBridge::chatSend (const juce::String& text)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto reply = rackHooks.chatSend ? rackHooks.chatSend (text) : juce::var();
    return reply.isObject() ? reply : ToolResult::error (noChatText);
}

juce::var UiBridge::chatStop()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto reply = rackHooks.chatStop ? rackHooks.chatStop() : juce::var();
    // Without a chat there is nothing to stop, so this is a success with a void result where the
    // other conversation calls give an error.
    return reply.isObject() ? reply : ToolResult::ok (juce::var());
}

juce::var UiBridge::chatNew()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto reply = rackHooks.chatNew ? rackHooks.chatNew() : juce::var();
    return reply.isObject() ? reply : ToolResult::error (noChatText);
}

juce::var UiBridge::chatOpen (const juce::String& conversationId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto reply = rackHooks.chatOpen ? rackHooks.chatOpen (conversationId) : juce::var();
    return reply.isObject() ? reply : ToolResult::error (noChatText);
}

juce::var UiBridge::chatDiagnostics()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto reply = rackHooks.chatDiagnostics ? rackHooks.chatDiagnostics() : juce::var();
    // Unlike the other conversation hooks, this one returns bare data, which is wrapped in a
    // result here; without a chat the report is built from empty input.
    return ToolResult::ok (reply.isObject() ? reply : buildChatDiagnostics ({}));
}

std::pair<juce::var, bool> UiBridge::handleHubUiCall (const juce::String& tool, const juce::var& args)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The page's own view of the rack is a developer's tool: closed unless asked for.
    if (! tool.startsWith ("ui.") || juce::SystemStats::getEnvironmentVariable ("MORLEX_DEV_UI_HUB", {}) != "1")
        return { juce::var(), false };

    if (tool == "ui.chat_send")
        return { chatSend (args.getProperty ("text", juce::var()).toString()), true };
    // A void revision equals no revision number, so the hub gets the whole conversation each time.
    if (tool == "ui.state")
        return { ToolResult::ok (state (juce::var())), true };
    if (tool == "ui.call")
        return { callFromWindow (args.getProperty ("tool", juce::var()).toString(), args.getProperty ("args", juce::var())), true };
    // An unknown "ui." name is left unhandled, so the dispatcher answers it like any other tool
    // name.
    return { juce::var(), false };
}
} // namespace morlex
