#include "rack/state/SessionState.h"

#include "catalogue/PluginCalls.h"
#include "platform/JsonText.h"
#include "rack/state/RackDocument.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
namespace
{
/** Runs a function when the scope ends, however it ends. */
template <typename Fn>
struct AtScopeEnd
{
    Fn fn;
    ~AtScopeEnd() { fn(); }
};
template <typename Fn>
AtScopeEnd (Fn) -> AtScopeEnd<Fn>;

juce::String countedNames (const juce::StringArray& names, const char* one, const char* many)
{
    return juce::String (names.size()) + (names.size() == 1 ? one : many) + names.joinIntoString (", ");
}
} // namespace

void SessionState::forgetHandEdits()
{
    // No hand edit recorded before a restore may survive it: opening the program-edit window
    // forgets the last edit, taking the record's report clears a finished gesture, and the
    // second opening forgets the slot that gesture named.
    chain.getManualEdits().endProgramEdit();
    chain.getManualEdits().takeReportedEdit (false, juce::Time::getMillisecondCounter());
    chain.getManualEdits().endProgramEdit();
}

void SessionState::applyState (ProjectState::Block bytes, std::uint64_t sequence, bool safeMode)
{
    JUCE_ASSERT_MESSAGE_THREAD

    ++buildGeneration;
    forgetHandEdits();

    // Edits reported while the restore settles are the restore's own, whichever way it ends.
    const AtScopeEnd endEdit { [this] { chain.getManualEdits().endProgramEdit(); } };

    const auto text = ProjectState::textFromBytes (*bytes);
    juce::var document;
    juce::String error;
    juce::StringArray errors;
    bool ok = ProjectState::readDocument (text, document, error);

    if (! ok)
    {
        errors.add (error);
    }
    else
    {
        {
            const bool callSafeMode = safeMode && hooks.setSafeMode;
            if (callSafeMode)
                hooks.setSafeMode (true);
            const AtScopeEnd leaveSafeMode { [&] { if (callSafeMode) hooks.setSafeMode (false); } };

            if (const auto thrown = callCatching ([&]
                                                  {
                                                      const RackChain::UseGuard guard (chain);
                                                      errors = applyRackPreset (chain, document, {});
                                                  }))
            {
                ok = false;
                errors = { withThrowText ("a plugin threw while the project was restored", *thrown) };
            }
        }

        if (ok)
        {
            if (hooks.setInstanceName)
            {
                // Only a text (or a plain number) names the rack: an object would read as its address.
                const auto given = document.getProperty ("instance_name", "Rack");
                const auto name = jsonScalarText (given);
                hooks.setInstanceName (name.isNotEmpty() || given.isString() ? name : juce::String ("Rack"));
            }
            if (hooks.setTrack)
                hooks.setTrack (document.getProperty ("track", {}));
            history.clear();
        }
    }

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        appliedSequence = sequence;
        if (appliedSequence == pendingSequence)
            pendingBlock.reset();
    }

    status = ok ? done : failed;
    restoreErrors = errors;
    missingNames.clear();
    heldNames.clear();
    restoredSlotCount = 0;

    if (ok)
    {
        restoredSlotCount = chain.size();
        for (const auto& info : chain.slotInfos())
            if (info.placeholder)
                (info.held ? heldNames : missingNames).add (info.description.name);
    }

    for (const auto& line : errors)
        juce::Logger::writeToLog ("[Halvardin] project restore: " + line);

    if (! ok)
    {
        // The cached block stays the host's bytes, and the rack as it stands now is not saved
        // over them until it is changed.
        savingBlocked = true;
        hasBaseline = false;
        baseline = {};
        blockedFingerprint = chain.parameterFingerprint();
        return;
    }

    savingBlocked = false;
    publishHeld = false;
    conversation = document.getProperty ("conversation", {}).clone();
    conversationText = ProjectState::jsonLine (conversation);
    if (hooks.restoreConversation)
        hooks.restoreConversation (conversation);

    ChainSnapshot restored;
    if (! isRestorePending() && ChainSnapshot::fromJson (chain, document, restored))
    {
        // The rack is exactly the document: keep handing the host its own bytes.
        builtFingerprint = restored.parameterFingerprint;
        baseline = std::move (restored);
        hasBaseline = true;
        built = true;
        lastBuildMs = juce::Time::getMillisecondCounter();
        stateText = text;
        lastBuiltBlock = nullptr;
    }
    else
    {
        rebuild (nullptr);
    }

    if (hooks.onRestored)
        hooks.onRestored();
}

int SessionState::restoreStatus() const
{
    return isRestorePending() ? pending : status;
}

juce::String SessionState::restoreStatusText() const
{
    switch (restoreStatus())
    {
        case pending:
            return "restoring the project...";
        case failed:
            return "restore failed: " + restoreErrors.joinIntoString ("; ") + " (saved state kept)";
        case done:
            break;
        default:
            return {};
    }

    auto text = "restored " + juce::String (restoredSlotCount) + (restoredSlotCount == 1 ? " slot" : " slots");
    if (! missingNames.isEmpty())
        text << "; " << countedNames (missingNames, " plugin missing: ", " plugins missing: ") << " (kept)";
    if (! heldNames.isEmpty())
        text << "; " << countedNames (heldNames, " plugin held: ", " plugins held: ");
    if (const int others = restoreErrors.size() - heldNames.size() - missingNames.size(); others > 0)
        text << "; " << others << (others == 1 ? " other error" : " other errors");
    return text;
}

juce::var SessionState::restoreStatusJson() const
{
    const int current = restoreStatus();
    if (current != pending && restoreErrors.isEmpty())
        return {};

    static const char* const words[] = { "none", "pending", "done", "failed" };
    juce::Array<juce::var> lines;
    if (current != pending)
        for (const auto& line : restoreErrors)
            lines.add (line);

    auto* object = new juce::DynamicObject();
    object->setProperty ("status", words[juce::jlimit (0, 3, current)]);
    object->setProperty ("errors", lines);
    return juce::var (object);
}
} // namespace morlex
