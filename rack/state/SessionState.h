#pragma once

#include "rack/state/ChainSnapshot.h"
#include "rack/state/ProjectState.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace morlex
{
class UndoHistory;

/**
    The project state of one instance. Hosts ask for it and hand it back on threads of their
    own and expect a quick answer, while building it means asking every hosted plug-in for
    its state on the message thread. So the latest built document is kept as an immutable
    shared block that any thread may copy; it is rebuilt on the message thread when the rack
    changed; a restored state becomes the cached block at once (the host gets back what it
    gave) and is applied on the message thread, the newest one only.

    Owned by RackProcessor, made with its chain, its undo history and its hooks.
*/
class SessionState final
{
public:
    /** How the processor takes part; an empty function is skipped wherever it is called. */
    struct Hooks
    {
        std::function<juce::String()> getInstanceName;
        std::function<void (const juce::String&)> setInstanceName;
        std::function<void()> onRestored;
        std::function<void (const juce::var&)> restoreConversation;
        std::function<void (bool)> setSafeMode;
        std::function<juce::var()> getTrack;
        std::function<void (const juce::var&)> setTrack;
        /** True while the window's comparison has taken steps back: the host keeps getting
            the rack as it was before them, which is what the user goes back to. */
        std::function<bool()> keepPublished;
    };

    enum RestoreStatus : int { none = 0, pending = 1, done = 2, failed = 3 };

    // message thread
    SessionState (RackChain& chain, UndoHistory& history, Hooks hooks);
    ~SessionState();

    // any thread: touch only the cached and pending blocks, under the state mutex
    /** A restore request; nothing happens for no data or a size below 1. */
    void setState (const void* data, int size, bool safeMode);
    /** The bytes for the host; on the message thread a waiting restore runs and a due build happens first. */
    void getState (juce::MemoryBlock& out);

    // message thread only
    void applyPending();
    /** Builds the state from the chain (or from given) and caches it; the new baseline, or null when nothing was stored. */
    const ChainSnapshot* rebuild (const ChainSnapshot* given);
    /** The timer's check, every 5 s: saves a change when first seen, every 30 s while it lasts and once when it settles. */
    void periodicCheck (std::uint32_t nowMs);
    /** The instance's identity changed. */
    void refreshNow();
    /** A hand edit was seen, or a slot was bypassed for invalid audio; true when it built. */
    bool refreshAfterProgramEdit();
    /** The snapshot of the last stored build or restore; null when none or while a restore waits. */
    const ChainSnapshot* baselineSnapshot() const;
    /** True when the cached block was replaced to carry the conversation. */
    bool setConversation (const juce::var& conversation);
    /** The timer's check: a comparison that let go hands the host the rack as it is now. */
    void checkPublishedHold();

    int restoreStatus() const;
    juce::String restoreStatusText() const;
    juce::var restoreStatusJson() const;
    /** True after a failed project restore, until a change to the rack is saved. */
    bool savingIsBlocked() const noexcept { return savingBlocked; }

    const juce::String& getStateText() const noexcept { return stateText; }
    const juce::String& getConversationText() const noexcept { return conversationText; }

    /** The document text of a snapshot as this instance writes it (without the conversation). */
    juce::String stateJsonText (const ChainSnapshot& snapshot) const;
    /** The stored bytes of a state text, with the held conversation spliced in. */
    ProjectState::Block makeStateBlock (const juce::String& text) const;
    static ProjectState::Block makeEmptyState() { return ProjectState::emptyState(); }

private:
    void applyState (ProjectState::Block bytes, std::uint64_t sequence, bool safeMode);
    bool restorePending() const; // state mutex held
    bool isRestorePending() const;
    bool buildDue();
    void logSlowSave (double ms);
    void forgetHandEdits();
    bool keepsPublished();

    RackChain& chain;
    UndoHistory& history;
    const Hooks hooks;

    // guarded by stateMutex; held only to read or swap these, never while calling out
    mutable std::mutex stateMutex;
    ProjectState::Block cachedBlock, pendingBlock;
    std::uint64_t pendingSequence = 0, appliedSequence = 0;
    bool pendingSafeMode = false;

    // message thread
    juce::var conversation;
    juce::String conversationText, stateText;
    ProjectState::Block lastBuiltBlock;
    bool savingBlocked = false, applying = false, built = false, changing = false, hasBaseline = false;
    // While a comparison holds, the host is handed heldText, the rack as it was before it.
    bool publishHeld = false;
    juce::String heldText;
    // The rack as a failed restore left it: a rebuild of that same rack would overwrite the
    // host's saved slots with a rack nobody chose, so it keeps the host's bytes instead.
    std::uint64_t blockedFingerprint = 0;
    std::uint64_t buildGeneration = 0, builtFingerprint = 0, changingFingerprint = 0;
    std::uint32_t lastBuildMs = 0, lastChangeBuildMs = 0;
    ChainSnapshot baseline;
    juce::String slowSaveNames;
    int status = none;
    juce::StringArray restoreErrors, missingNames, heldNames;
    int restoredSlotCount = 0;

    std::shared_ptr<std::atomic<bool>> alive;

    JUCE_DECLARE_NON_COPYABLE (SessionState)
};
} // namespace morlex
