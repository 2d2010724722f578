/*
 * Supplies the callbacks through which the page, the saved session, the chat and the hub reach the
 * rack, and builds the diagnostics text. Tool calls from chat and hub take the same steps: stamp
 * the time, refresh the idle state, end a comparison the call would disturb, then dispatch; a hub
 * call is offered to the bridge before the dispatcher. The callbacks capture this, so whatever
 * holds them must not outlive the processor. Those that use chat test it for null first, and
 * renames reach the hub only while hubId is set.
 */
#include "plugin/RackProcessor.h"

#include "agent/ToolCallSource.h"
#include "agent/ToolDispatcher.h"
#include "agent/ToolTable.h"
#include "chat/ChatConfigForRack.h"
#include "chat/HostedChatEngine.h"
#include "platform/ProcessLogger.h"
#include "plugin/DiagnosticsText.h"

#include <cmath>

namespace morlex
{
namespace
{
// Converts the peak to decibels with a floor of -120: 0.5 gives about -6.02, while 0.0000001 would
// be -140 and is raised to -120. Zero is handled apart because its logarithm is not finite.
float takePeakDb (std::atomic<float>& peak)
{
    const auto value = peak.exchange (0.0f);
    return value > 0.0f ? juce::jmax (-120.0f, 20.0f * std::log10 (value)) : -120.0f;
}

// Built once, on first use, and shared by all instances, since the host cannot change while the
// process runs.
const juce::PluginHostType& hostType()
{
    static const juce::PluginHostType host;
    return host;
}
} // namespace

void RackProcessor::handleChatToolCall (const juce::String& tool, const juce::var& args,
                                        std::function<void (const juce::var&)> reply, std::function<bool()> stillWanted)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const ToolCallSourceScope source ("ai");
    // Stamped before updateIdleState(), which reads it: from here the rack counts as in use for
    // ten minutes, even with no editor open.
    lastToolCallMs.store (clock.wallMs());
    updateIdleState();
    endComparisonBefore (tool, args);
    tools.callAsync (tool, args, std::move (reply), std::move (stillWanted));
}

// Has to run before the call is dispatched; otherwise a tool that changes the chain would act
// while the comparison still holds steps.
void RackProcessor::endComparisonBefore (const juce::String& tool, const juce::var& args)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The hub's window calls name the tool they run inside their arguments.
    const auto inner = tool == "ui.call" ? args.getProperty ("tool", juce::var()).toString() : tool;
    // Both the name and the arguments are unwrapped, because changesChain() judges the two
    // together; the outer ui.call says nothing about the chain.
    const auto innerArgs = tool == "ui.call" ? args.getProperty ("args", juce::var()) : args;
    if (comparison != nullptr && ToolDispatcher::changesChain (inner, innerArgs) && comparison->holdsSteps())
        comparison->putStepsBack();
}

void RackProcessor::handleHubToolCall (const juce::String& tool, const juce::var& args,
                                       std::function<void (const juce::var&)> reply, std::function<bool()> stillWanted)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const ToolCallSourceScope source ("ai");
    lastToolCallMs.store (clock.wallMs());
    updateIdleState();
    endComparisonBefore (tool, args);

    // A call the bridge handles is answered at once, and reply may be empty. Otherwise reply is
    // still untouched and moves on to the dispatcher, so a call is answered by one route only.
    auto [result, handled] = bridge.handleHubUiCall (tool, args);
    if (handled)
    {
        if (reply)
            reply (result);
        return;
    }
    tools.callAsync (tool, args, std::move (reply), std::move (stillWanted));
}

// Returns null when there is no chat configuration. reloadChatEngine() passes that on as it is, so
// a ChatSession exists even without an engine.
std::unique_ptr<ChatEngine> RackProcessor::makeChatEngine()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto config = chatConfigForRack (hubId);
    if (! config.has_value())
        return nullptr;

    auto engine = std::make_unique<HostedChatEngine> (std::move (*config), hubId, HostedChatEngine::SyncTools(),
                                                      HostedChatEngine::Transport(), 120000);
    // The handlers call back into this processor, so the engine must be destroyed before it.
    engine->setToolHandler ([this] (const juce::String& tool, const juce::var& args, HostedChatEngine::Reply reply,
                                    HostedChatEngine::StillWanted stillWanted)
                            { handleChatToolCall (tool, args, std::move (reply), std::move (stillWanted)); });
    engine->setTrackNameProvider ([this] { return trackName(); });
    return engine;
}

void RackProcessor::reloadChatEngine()
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::var saved;
    if (chat != nullptr)
    {
        // The order is stop, save, replace, restore. The new session is fully built before the
        // assignment destroys the old one, so for a moment both exist.
        chat->stop();
        saved = chat->save();
    }

    chat = std::make_unique<ChatSession> (makeChatEngine(), &activity, [this] { onConversationChanged(); });
    // On a first load there was nothing to save, so saved is still void and the new session starts
    // empty.
    if (saved.isObject())
        chat->restore (saved);
}

juce::var RackProcessor::conversationToSave() const
{
    if (chat == nullptr)
        return {};
    auto saved = chat->save();
    const auto* messages = saved["messages"].getArray();
    // Having no messages is not enough to count as empty: other stored conversations or an
    // interrupted or truncated mark still have to be saved.
    const bool empty = (messages == nullptr || messages->isEmpty()) && ! saved.hasProperty ("conversations")
                       && ! (bool) saved["interrupted"] && ! (bool) saved["truncated"];
    return empty ? juce::var() : saved;
}

UiBridge::Hooks RackProcessor::uiHooks()
{
    UiBridge::Hooks hooks;
    hooks.rackName = [this] { return rackName; };
    hooks.setRackName = [this] (const juce::String& name)
    {
        // An unchanged name stops here, so it causes no hub call, no rebuild and no notice to the
        // host.
        if (name == rackName)
            return;
        rackName = name;
        if (hubId.isNotEmpty())
            SessionHub::instance().renameInstance (hubId, name);
        // notifyHost() compares a hash of the session's text, so the rebuild has to come first;
        // with the old text the hash would match and the host would hear nothing.
        session.rebuild (nullptr);
        notifyHost();
    };
    hooks.identity = [this] { return identityJson(); };
    // Reading empties the peak, so these two hooks suit a single reader: a second one would see
    // only what arrived since the first.
    hooks.inputPeakDb = [this] { return takePeakDb (inputPeak); };
    hooks.outputPeakDb = [this] { return takePeakDb (outputPeak); };
    hooks.hubStatus = [this] { return hubStatus(); };
    hooks.restoreSummary = [this] { return session.restoreStatusText(); };
    hooks.activity = [this] { return activityJson(); };
    hooks.openEditorWindows = [this] { return editorWindows.openUids(); };
    hooks.openPluginEditor = [this] (int slot) { return editorWindows.open (slot, rackName, getActiveEditor()); };
    hooks.closePluginEditor = [this] (int slot) { editorWindows.close (slot); };
    // Without a chat session, this hook and the other chat hooks that return a value answer with a
    // void var.
    hooks.chatState = [this] { return chat != nullptr ? chat->state() : juce::var(); };
    hooks.chatSend = [this] (const juce::String& text) { return chat != nullptr ? chat->send (text) : juce::var(); };
    hooks.chatStop = [this] { return chat != nullptr ? chat->stop() : juce::var(); };
    hooks.chatNew = [this] { return chat != nullptr ? chat->newConversation() : juce::var(); };
    hooks.chatOpen = [this] (const juce::String& id) { return chat != nullptr ? chat->openConversation (id) : juce::var(); };
    hooks.chatDiagnostics = [this] { return chat != nullptr ? chat->diagnostics() : juce::var(); };
    hooks.chatStopBecauseRackChanged = [this]
    {
        if (chat != nullptr)
            chat->stopBecauseRackChanged();
    };
    return hooks;
}

SessionState::Hooks RackProcessor::sessionHooks()
{
    SessionState::Hooks hooks;
    hooks.getInstanceName = [this] { return rackName; };
    // Unlike the page's hook, this one neither rebuilds the session nor notifies the host, because
    // the name comes from the session itself.
    hooks.setInstanceName = [this] (const juce::String& name)
    {
        rackName = name;
        if (hubId.isNotEmpty())
            SessionHub::instance().renameInstance (hubId, name);
    };
    hooks.onRestored = [this] { onRestored(); };
    hooks.restoreConversation = [this] (const juce::var& conversation)
    {
        if (chat == nullptr)
            return;
        chat->restore (conversation);
        // The cached state then holds the conversation as the chat now has it.
        session.setConversation (conversationToSave());
    };
    hooks.setSafeMode = [this] (bool on) { safeMode.exchange (on); };
    hooks.getTrack = [this] { return identityJson(); };
    hooks.keepPublished = [this] { return comparison != nullptr && comparison->holdsSteps(); };
    hooks.setTrack = [this] (const juce::var& track)
    {
        setIdentity (track);
        // The host's identity won, or the saved one was malformed: the next tick saves the current one.
        if (ProjectState::jsonLine (track) != ProjectState::jsonLine (identityJson()))
            identityDirty.store (true);
    };
    return hooks;
}

void RackProcessor::onRestored()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chat != nullptr)
        chat->stopBecauseRackChanged();
    activity.clear();
    // The first change after a restore reaches the host at once.
    hostNotified = false;
    // While hostNotified is false, sendNotification() skips its hash and interval tests. Clearing
    // this flag drops a notice still owed for the state before the restore.
    notifyPending = false;
    reportLatency();
    chain.updateTailLength();
    chain.getOutputGuard().requestRelease (false);
    tools.noteChainChanged();
}

bool RackProcessor::hubAllowed()
{
    // Any non-empty value switches the hub off, even "0", and wins over the rest. MORLEX_FORCE_HUB
    // counts only when it is exactly "1", and only overrules the host check.
    const auto noHub = juce::SystemStats::getEnvironmentVariable ("MORLEX_NO_HUB", {});
    if (noHub.isNotEmpty())
        return false;
    if (SessionHub::hostAllowsHub (hostType(), noHub))
        return true;
    if (juce::SystemStats::getEnvironmentVariable ("MORLEX_FORCE_HUB", {}) == "1")
        return true;

    // Static, so the line is logged once per process, however many instances are created.
    static std::atomic<bool> logged { false };
    if (! logged.exchange (true))
        juce::Logger::writeToLog (juce::String ("[RackProcessor] no hub: ") + hostType().getHostDescription()
                                  + " loads the plugin only to inspect it");
    return false;
}

juce::var RackProcessor::hubStatus() const
{
    auto& hub = SessionHub::instance();
    const auto running = hub.isRunning();
    // The object is reference counted, and the var returned at the end takes it over, so it is not
    // deleted here.
    auto* status = new juce::DynamicObject();
    status->setProperty ("running", running);
    status->setProperty ("port", hub.port());
    // The problem key is set in both cases, void while the hub runs, so a reader finds it either
    // way.
    if (running)
        status->setProperty ("problem", juce::var());
    else
        status->setProperty ("problem", hubId.isNotEmpty() ? "Halvardin cannot reach this rack right now"
                                                           : "this rack does not take connections from outside");
    return juce::var (status);
}

juce::String RackProcessor::diagnosticsReport()
{
    JUCE_ASSERT_MESSAGE_THREAD
    DiagnosticsInfo info;
    info.version = version;
    info.system = juce::SystemStats::getOperatingSystemName() + ", " + juce::SystemStats::getCpuModel();
    info.host = hostType().getHostDescription();
    info.wrapper = getWrapperTypeDescription (wrapperType);

    for (const auto& slot : chain.slotInfos())
    {
        const auto& description = slot.description;
        // Slots count from 0 but are shown from 1: index 0, name EQ, manufacturer Maker, format
        // VST3 and version 1.2 give "1. EQ (Maker, VST3 1.2)". An empty version leaves out its
        // space too.
        auto line = juce::String (slot.index + 1) + ". " + description.name + " (" + description.manufacturerName + ", "
                    + description.pluginFormatName
                    + (description.version.isNotEmpty() ? " " + description.version : juce::String()) + ")";
        if (slot.bypassed)
            line << " bypassed";
        if (slot.placeholder || slot.status.isNotEmpty())
            line << " - " << slot.status;
        info.chainLines.add (line);
    }

    for (const auto& [id, entry] : crashGuard.readSuspects())
        info.heldLines.add (entry.name + " (" + juce::String (entry.count) + "x, last " + formatCrashTime (entry.lastAt) + ")");

    info.logLines = ProcessLogger::readTail (ProcessLogger::logFile(), 200);
    return makeDiagnosticsText (info);
}
} // namespace morlex
