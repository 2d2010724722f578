// undo and redo: one step of the rack's history back or forward, guarded by the step's id.
#include "agent/tools/UndoRedo.h"

#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "rack/state/UndoHistory.h"

namespace morlex::tools
{
namespace
{
// Returns an empty text when the step may go ahead. Without expect_step there is no guard.
juce::String checkExpectStep (const juce::var& args, std::uint64_t nextStep, const juce::String& word)
{
    const auto expected = getCounterArg (args, "expect_step");
    if (expected.kind == CounterArg::Kind::absent)
        return {};
    if (expected.kind == CounterArg::Kind::refused)
        return "expect_step must be an integer";
    // An empty history counts as step 0, so expecting 0 passes here and then meets "nothing to
    // undo", while expecting 7 gets stale_step.
    if ((std::uint64_t) expected.value == nextStep)
        return {};
    return "stale_step: the next " + word + " is not the step you meant (it is " + juce::String (nextStep) + "); call chain_state";
}
} // namespace

juce::var stepHistory (ToolFrame& frame, const juce::var& args, HistoryDirection direction)
{
    auto& history = *frame.rack().history;
    const bool forward = direction == HistoryDirection::forward;
    const juce::String word = forward ? "redo" : "undo";
    const auto next = forward ? history.nextRedo() : history.nextUndo();

    // Comes before the test for an empty history, so a caller with an outdated id learns that the
    // history moved on.
    if (const auto refused = checkExpectStep (args, next ? next->id : 0, word); refused.isNotEmpty())
        return ToolResult::error (refused);
    if (! next)
        return ToolResult::error ("nothing to " + word);

    // The history fills in the label of the step it took. One that is still empty is answered as a
    // changed chain.
    juce::String label;
    if (forward)
        history.redo (label);
    else
        history.undo (label);
    if (label.isEmpty())
        return ToolResult::error (ToolResult::chainChangedText);

    // Restore errors do not turn the answer into a failure; they travel beside the label and the
    // chain as it is after the step.
    juce::Array<juce::var> restoreErrors;
    for (const auto& line : history.lastRestoreErrors())
        restoreErrors.add (line);

    auto* result = new juce::DynamicObject();
    result->setProperty (forward ? "redone" : "undone", label);
    result->setProperty ("chain", frame.chainState());
    result->setProperty ("restore_errors", restoreErrors);
    return ToolResult::ok (juce::var (result));
}

// Reads the property stepHistory sets on success; a result without it gives no line.
std::vector<ActivityLine> undoLines (const FinishedChange& change)
{
    std::vector<ActivityLine> lines;
    const auto label = change.result.getProperty ("undone", {}).toString();
    if (label.isNotEmpty())
        activity::add (lines, "undid: " + label, -1, 0);
    return lines;
}

// The counterpart for "redone", which stepHistory sets instead of "undone" when going forward.
std::vector<ActivityLine> redoLines (const FinishedChange& change)
{
    std::vector<ActivityLine> lines;
    const auto label = change.result.getProperty ("redone", {}).toString();
    if (label.isNotEmpty())
        activity::add (lines, "redid: " + label, -1, 0);
    return lines;
}
} // namespace morlex::tools
