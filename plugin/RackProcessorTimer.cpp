/*
 * Does the rack's regular upkeep on the message thread and decides when the host hears that the
 * saved state changed. A tick first ends trims and mutes that have run out, then handles latency,
 * conversation and postponed notices, and only then checks the chain and the session. Notices are
 * limited by a hash of the saved text and by the time since the last one: a change that comes too
 * soon sets notifyPending, and a later tick sends it.
 */
#include "plugin/RackProcessor.h"

namespace morlex
{
namespace
{
constexpr std::uint32_t notifyIntervalMs = 500;
constexpr std::uint32_t latencyNoteIntervalMs = 60000;
constexpr std::int64_t inUseAfterToolCallMs = 600000;
} // namespace

void RackProcessor::timerCallback()
{
    trim.applyKeepRule (chain.isRackBypassed(), tools.getRevision());
    mute.applyTimeLimit (clock.counterMs());
    // The order counts: noteLatencyChange() reads the figure reported here, and
    // flushPendingNotification() hashes the text that saveConversation() may just have updated.
    reportLatency();
    noteLatencyChange();
    saveConversation();
    flushPendingNotification();
    updateIdleState();

    if (chat != nullptr)
        chat->mirrorActivity (true);

    chain.logBypassedSlots();
    checkInvalidAudio();
    checkHandEdits();
    chain.updateTailLength();
    crashGuard.tick (clock.wallMs(), chain.playedSeconds());
    threadLog.flush();

    // The flag is taken before the refresh, so an identity change that arrives meanwhile sets it
    // again and is saved on the next tick.
    if (identityDirty.exchange (false))
        session.refreshNow();
    session.checkPublishedHold();

    if (hubId.isNotEmpty())
    {
        const auto name = identity.name();
        if (name != lastHubTrack)
        {
            lastHubTrack = name;
            SessionHub::instance().setInstanceTrack (hubId, name);
        }
    }

    if (++timerTicks >= 20)
    {
        timerTicks = 0;
        session.periodicCheck (clock.counterMs());
        tools.refreshCatalogue();
    }
}

void RackProcessor::noteLatencyChange()
{
    const auto reported = getLatencySamples();
    const auto now = clock.counterMs();
    // A negative lastLatency means none was recorded yet: the first figure becomes the baseline
    // and raises no note.
    if (lastLatency < 0 || reported == lastLatency)
    {
        lastLatency = reported;
        return;
    }

    // Stored before the tests below, so a change while stopped, or within a minute of the last
    // note, is dropped and not announced later.
    lastLatency = reported;
    // Only a change during playback misaligns what the host hears; one note a minute is enough.
    if (! hostPlaying.load() || isNonRealtime())
        return;
    if (latencyNoteShown && now - lastLatencyNoteMs < latencyNoteIntervalMs)
        return;

    latencyNoteShown = true;
    lastLatencyNoteMs = now;
    if (chat != nullptr && wrapperType != wrapperType_Standalone)
        chat->addNote ("Latency changed - stop and start playback to realign.");
}

void RackProcessor::flushPendingNotification()
{
    if (! notifyPending || (chat != nullptr && chat->isBusy()))
        return;

    const auto now = clock.counterMs();
    const auto hash = stateHash();
    if (now - lastNotifyMs < notifyIntervalMs)
        return;

    // Cleared even when the hashes match: a state that went back to what the host last heard of
    // needs no notice.
    notifyPending = false;
    if (hash != lastStateHash)
    {
        hostNotified = true;
        lastStateHash = hash;
        lastNotifyMs = now;
        tellHost();
    }
}

void RackProcessor::checkInvalidAudio()
{
    bool anyBypassed = false;
    for (const auto& notice : chain.handleInvalidAudio (clock.wallMs()))
        if (notice.bypassed)
        {
            tools.noteAutoBypass (notice.instanceId, notice.incident);
            anyBypassed = true;
        }

    // One refresh and one notice serve all slots bypassed in this tick. The refresh comes first
    // because notifyHost() hashes the text it updates.
    if (anyBypassed && session.refreshAfterProgramEdit())
        notifyHost();
}

void RackProcessor::checkHandEdits()
{
    const auto now = clock.counterMs();
    const auto edited = chain.getManualEdits().takeReportedEdit (chain.anyPluginEditorOpen(), now);
    // The refresh runs only when an edit was reported, and if it returns false the edit goes no
    // further: no note, no notice, no restarted levels.
    if (! edited.has_value() || ! session.refreshAfterProgramEdit())
        return;

    tools.noteManualEdit (*edited);
    notifyHost();
    chain.getOutputGuard().requestRelease (false);
    chain.getSlotLevels().restart();
}

std::int64_t RackProcessor::stateHash() const
{
    // The framework's 64-bit string hash (h = h * 101 + code point, from 0), with wrap-around.
    const auto hash = [] (const juce::String& text) { return (std::uint64_t) text.hashCode64(); };
    // Multiplication binds tighter than ^, so only the state's hash is scaled and swapped texts
    // differ: hashes 2 and 5 give 2000003, 5 and 2 give 5000013.
    return (std::int64_t) (hash (session.getStateText()) * 1000003u ^ hash (session.getConversationText()));
}

void RackProcessor::tellHost()
{
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

void RackProcessor::notifyHost()
{
    JUCE_ASSERT_MESSAGE_THREAD
    reportLatency();
    sendNotification();
}

void RackProcessor::sendNotification()
{
    const auto now = clock.counterMs();
    const auto hash = stateHash();
    if (hostNotified)
    {
        // Nothing differs from what the host last heard of, so a postponed notice is cancelled as
        // well.
        if (hash == lastStateHash)
        {
            notifyPending = false;
            return;
        }
        if (now - lastNotifyMs < notifyIntervalMs)
        {
            notifyPending = true;
            return;
        }
    }

    hostNotified = true;
    lastStateHash = hash;
    lastNotifyMs = now;
    tellHost();
}

void RackProcessor::onConversationChanged()
{
    // A turn may change the conversation many times a second: the saved state is rebuilt once
    // for the whole burst, on the next tick, so that no reply of the service holds this thread.
    conversationChanged = true;
}

void RackProcessor::saveConversation()
{
    if (! conversationChanged)
        return;
    // Cleared before saving, so a change raised meanwhile sets it again. The session takes the
    // conversation even during a turn; only the notice is held back.
    conversationChanged = false;
    // While a turn runs the conversation changes all the time; the host hears of it afterwards.
    if (chat != nullptr && session.setConversation (conversationToSave()) && ! chat->isBusy())
        sendNotification();
}

void RackProcessor::updateIdleState()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto editorOpen = getActiveEditor() != nullptr;
    const auto chatBusy = chat != nullptr && chat->isBusy();
    const auto nowMs = clock.wallMs();
    // A running turn keeps renewing the stamp, so the ten minutes count from the last time it was
    // seen busy.
    if (chatBusy)
        lastToolCallMs.store (nowMs);

    const auto lastCall = lastToolCallMs.load();
    // A negative lastCall means no call yet. A call stamped 1000000 keeps the rack active up to
    // 1599999 and no longer at 1600000.
    const auto active = editorOpen || chatBusy || (lastCall >= 0 && nowMs - lastCall < inUseAfterToolCallMs);
    meters.setActive (active);
    chain.getSlotLevels().setActive (active);
    shadowRender.releaseCopyIfIdle (active);
}
} // namespace morlex
