/*
 * Keeps rack snapshots in two lists, with the next step of each at its back. A checkpoint adds to
 * the undo list and sets the redo list aside; a step restores one entry and files the rack it
 * replaced in the opposite list. Capturing or restoring can let other calls in, so token and
 * pushCount are read beforehand and compared afterwards to see whether the history was cleared or
 * added to meanwhile. All changes belong on the message thread.
 */
#include "rack/state/UndoHistory.h"

#include <algorithm>
#include <unordered_set>

namespace morlex
{
UndoHistory::UndoHistory (RackChain& c, int entries, std::uint64_t bytes)
    : chain (c), maxEntries (entries), maxBytes (bytes)
{
}

void UndoHistory::checkpoint (const juce::String& label)
{
    JUCE_ASSERT_MESSAGE_THREAD

    lastPushed = 0;
    // Read before the capture, so that push refuses the snapshot if clear() runs while it is being
    // taken.
    const auto tokenBefore = token;
    auto snapshot = ChainSnapshot::capture (chain, undoEntries.empty() ? nullptr : &undoEntries.back().snapshot);
    push (label, std::move (snapshot), tokenBefore);
}

void UndoHistory::push (const juce::String& label, ChainSnapshot&& snapshot, std::uint64_t tokenRead)
{
    JUCE_ASSERT_MESSAGE_THREAD

    lastPushed = 0;
    if (tokenRead != token)
        return;

    const auto id = ++idCounter;
    undoEntries.push_back ({ id, label, std::move (snapshot) });
    lastPushed = id;

    // A new entry ends the redo path, but the path is kept until the next push so that
    // rollbackPush can bring it back.
    redoStash = std::move (redoEntries);
    redoEntries.clear();

    rollbackId = id;
    ++pushCount;
    // The stash serves the latest push only; entries trimmed by an earlier one are now gone for
    // good.
    trimStash.clear();
    trim (&trimStash);
}

void UndoHistory::trim (std::deque<Entry>* stash)
{
    // Drops the oldest entries first, but keeps the last one even when it alone exceeds the byte
    // limit. With a limit of 3 entries, a fourth pushes out the first.
    while (undoEntries.size() > 1
           && ((int) undoEntries.size() > maxEntries || totalBytes (false) > maxBytes))
    {
        if (stash != nullptr)
            stash->push_back (std::move (undoEntries.front()));
        undoEntries.pop_front();
    }
}

void UndoHistory::remove (std::uint64_t id)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (id == 0)
        return;

    const auto found = std::find_if (undoEntries.begin(), undoEntries.end(), [id] (const Entry& e) { return e.id == id; });
    if (found != undoEntries.end())
        undoEntries.erase (found);

    // Dropping the latest push also undoes its side effects. With a limit of 3, pushing 4 onto 1,
    // 2, 3 leaves 2, 3, 4; removing 4 gives 1, 2, 3 again.
    rollbackPush (id);
}

void UndoHistory::rollbackPush (std::uint64_t id)
{
    if (id != rollbackId)
        return;

    // The stash runs from oldest to newest, so it is walked backwards to put the oldest at the
    // front again.
    for (auto it = trimStash.rbegin(); it != trimStash.rend(); ++it)
        undoEntries.push_front (std::move (*it));
    trimStash.clear();

    // Redo entries present now come from steps taken after the push, and the stashed path must not
    // replace them.
    if (! redoEntries.empty())
        return;

    redoEntries = std::move (redoStash);
    redoStash.clear();
    rollbackId = 0;
}

juce::String UndoHistory::undo (juce::String& label)
{
    return step (Direction::undo, label);
}

juce::String UndoHistory::redo (juce::String& label)
{
    return step (Direction::redo, label);
}

juce::String UndoHistory::step (Direction direction, juce::String& label)
{
    JUCE_ASSERT_MESSAGE_THREAD

    label = {};
    hasStepSnapshot = false;

    auto& source = direction == Direction::undo ? undoEntries : redoEntries;
    auto& target = direction == Direction::undo ? redoEntries : undoEntries;
    if (source.empty())
        return {};

    // The entry leaves its list before any plug-in is asked for its state, so a call arriving
    // during the step can't take it a second time. Each path that abandons the step has to go
    // through putBack.
    auto entry = std::move (source.back());
    source.pop_back();

    const auto tokenBefore = token;
    const auto pushesBefore = pushCount;

    ChainSnapshot current;
    bool chainChanged = false;
    juce::StringArray errors;

    try
    {
        current = ChainSnapshot::capture (chain, &entry.snapshot);
    }
    catch (...)
    {
        putBack (direction, std::move (entry), tokenBefore, pushesBefore);
        throw;
    }

    // If clear() ran during the capture, the entry belongs to a discarded history and must not be
    // applied.
    if (token == tokenBefore)
    {
        try
        {
            errors = ChainSnapshot::restore (chain, entry.snapshot, current, &chainChanged);
        }
        catch (...)
        {
            // A plug-in threw part-way: the slots before it already hold the step's states.
            // Return them to where the step began, so the entry put back describes a real
            // move from the rack as it is; only when that throws too is the rack left mixed.
            try
            {
                bool ignored = false;
                ChainSnapshot::restore (chain, current, entry.snapshot, &ignored);
            }
            catch (...)
            {
                juce::Logger::writeToLog ("[UndoHistory] a plugin threw again while the rack was returned to where the step began");
            }

            putBack (direction, std::move (entry), tokenBefore, pushesBefore);
            throw;
        }
    }

    // An empty result tells the caller that no step was made. After a clear, putBack drops the
    // entry instead of returning it.
    if (chainChanged || token != tokenBefore)
    {
        restoreErrors.clear();
        putBack (direction, std::move (entry), tokenBefore, pushesBefore);
        return {};
    }

    // Errors that restore returns, unlike exceptions, don't cancel the step; they are kept beside
    // its result.
    restoreErrors = errors;
    lastStepSnapshot = entry.snapshot;
    hasStepSnapshot = true;
    label = entry.label;
    // The opposite entry keeps the id and label but holds the rack from before the step. If the
    // entry held A and the rack was B, undo brings back A and redo then leads to B.
    target.push_back ({ entry.id, entry.label, std::move (current) });

    // Only a redo lengthens the undo list. What is trimmed here is not stashed, as no push is
    // there to roll back.
    if (direction == Direction::redo)
        trim (nullptr);

    return label;
}

void UndoHistory::putBack (Direction direction, Entry&& entry, std::uint64_t tokenBefore, std::uint64_t pushesBefore)
{
    // A cleared history takes nothing back. A push during a redo has ended the redo path, so its
    // entry is dropped too.
    if (token != tokenBefore || (direction == Direction::redo && pushCount != pushesBefore))
        return;

    auto& list = direction == Direction::undo ? undoEntries : redoEntries;
    const auto id = entry.id;
    // Ids rise towards the back of the undo list and fall towards the back of the redo list. If 4
    // was pushed while 3 was being undone, 3 goes in before 4, not at the end.
    const auto position = std::find_if (list.begin(), list.end(), [id, direction] (const Entry& e)
    {
        return direction == Direction::undo ? e.id > id : e.id < id;
    });
    list.insert (position, std::move (entry));
}

void UndoHistory::clear()
{
    JUCE_ASSERT_MESSAGE_THREAD

    ++token;
    undoEntries.clear();
    redoEntries.clear();
    redoStash.clear();
    trimStash.clear();
    rollbackId = 0;
    restoreErrors.clear();
    hasStepSnapshot = false;
    lastStepSnapshot = {};
}

bool UndoHistory::contains (std::uint64_t id) const
{
    // Zero stands for no entry, as in lastPushed. Only the undo list is searched, so an undone
    // entry isn't found until it is redone.
    return id != 0 && std::any_of (undoEntries.begin(), undoEntries.end(), [id] (const Entry& e) { return e.id == id; });
}

std::optional<UndoHistory::Peek> UndoHistory::nextUndo() const
{
    if (undoEntries.empty())
        return std::nullopt;
    return Peek { undoEntries.back().id, undoEntries.back().label };
}

std::optional<UndoHistory::Peek> UndoHistory::nextRedo() const
{
    if (redoEntries.empty())
        return std::nullopt;
    return Peek { redoEntries.back().id, redoEntries.back().label };
}

std::uint64_t UndoHistory::totalBytes (bool includeRedo) const
{
    // Snapshots can point to the same state block, which is counted once: two entries sharing a
    // block of 3 MB cost 3 MB, not 6.
    std::unordered_set<const juce::MemoryBlock*> seen;
    std::uint64_t total = 0;

    const auto count = [&] (const std::deque<Entry>& list)
    {
        for (const auto& entry : list)
            for (const auto& record : entry.snapshot.slots)
                if (record.stateBlock != nullptr && seen.insert (record.stateBlock.get()).second)
                    total += record.stateBlock->getSize();
    };

    count (undoEntries);
    if (includeRedo)
        count (redoEntries);
    return total;
}
} // namespace morlex
