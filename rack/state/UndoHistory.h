#pragma once

#include "rack/state/ChainSnapshot.h"

#include <deque>
#include <optional>

namespace morlex
{
/**
    The rack's undo and redo steps: each one the whole rack as it was before a change, with
    the label of the tool that made it and an id. Ids rise strictly and are never reused; the
    undo list holds them ascending, the redo list descending, and an entry keeps its id and
    label as undo and redo move it between the lists. The undo list keeps at most maxEntries
    entries and maxBytes of distinct state blocks (blocks shared between entries count once).

    One per RackProcessor, made with its chain. Message thread only, no locks: plug-in calls
    during a step may run the message loop, so a step notices edits and clears made meanwhile
    by the change token, the push count and the restore's instance-id checks.
*/
class UndoHistory final
{
public:
    struct Entry
    {
        std::uint64_t id = 0;
        juce::String label;
        ChainSnapshot snapshot;
    };

    /** The id and label of a step, for the tools' summaries. */
    struct Peek
    {
        std::uint64_t id = 0;
        juce::String label;
    };

    UndoHistory (RackChain& chain, int maxEntries = 50, std::uint64_t maxBytes = 64ull * 1024 * 1024);

    // message thread only
    /** Captures the chain now and pushes it as a new step. */
    void checkpoint (const juce::String& label);

    /** Pushes a snapshot kept from earlier; dropped when the history was cleared since token was read. */
    void push (const juce::String& label, ChainSnapshot&& snapshot, std::uint64_t token);

    /** Withdraws a step whose change did not happen, bringing back what its push trimmed or cleared. */
    void remove (std::uint64_t id);

    /**
        One step back or forward; the result (also put into label) is the step's label, or ""
        when nothing was done: the list was empty, or the chain or the history changed while
        the step ran, in which case the entry stays where it was and can be tried again.
    */
    juce::String undo (juce::String& label);
    juce::String redo (juce::String& label);

    /** Forgets everything (a project was restored); pushes prepared before it are dropped. */
    void clear();

    std::uint64_t changeToken() const noexcept { return token; }
    std::uint64_t lastPushedId() const noexcept { return lastPushed; }
    const juce::StringArray& lastRestoreErrors() const noexcept { return restoreErrors; }
    /** What the latest successful undo or redo returned the chain to; null after any other step. */
    const ChainSnapshot* stepSnapshot() const noexcept { return hasStepSnapshot ? &lastStepSnapshot : nullptr; }
    bool contains (std::uint64_t id) const;

    int undoCount() const noexcept { return (int) undoEntries.size(); }
    int redoCount() const noexcept { return (int) redoEntries.size(); }
    std::optional<Peek> nextUndo() const;
    std::optional<Peek> nextRedo() const;

    /** Bytes of the distinct state blocks on the undo list (and the redo list too, when asked). */
    std::uint64_t totalBytes (bool includeRedo) const;

private:
    enum class Direction { undo, redo };

    juce::String step (Direction direction, juce::String& label);
    void putBack (Direction direction, Entry&& entry, std::uint64_t tokenBefore, std::uint64_t pushesBefore);
    void rollbackPush (std::uint64_t id);
    /** Trims the oldest undo entries beyond the limits; the newest is never trimmed. */
    void trim (std::deque<Entry>* stash);

    RackChain& chain;
    const int maxEntries;
    const std::uint64_t maxBytes;

    std::deque<Entry> undoEntries, redoEntries, redoStash, trimStash;
    std::uint64_t rollbackId = 0;
    ChainSnapshot lastStepSnapshot;
    bool hasStepSnapshot = false;
    juce::StringArray restoreErrors;
    std::uint64_t idCounter = 0, lastPushed = 0, token = 0, pushCount = 0;

    JUCE_DECLARE_NON_COPYABLE (UndoHistory)
};
} // namespace morlex
