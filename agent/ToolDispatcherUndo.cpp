// undo and redo: one step of the rack's history back or forward, guarded by the step's id.
#include "agent/ToolDispatcher.h"

#include "agent/ToolArgs.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
// Moves the rack's history by one step after checking that it is the step the caller meant. undo
// and redo only choose the direction; stepHistory finds the next step and passes its id here, or 0
// when there is none. Without expect_step the check lets the call through, and a mismatch is
// refused before anything is restored.
juce::String ToolDispatcher::checkExpectStep (const juce::var& args, std::uint64_t nextStep, const juce::String& word) const
{
    const auto expected = getCounterArg (args, "expect_step");
    if (expected.kind == CounterArg::Kind::absent)
        return {};
    if (expected.kind == CounterArg::Kind::refused)
        return "expect_step must be an integer";
    if ((std::uint64_t) expected.value == nextStep)
        return {};
    return "stale_step: the next " + word + " is not the step you meant (it is " + juce::String (nextStep) + "); call chain_state";
}

juce::var ToolDispatcher::stepHistory (const juce::var& args, bool forward)
{
    auto& history = *rack.history;
    const juce::String word = forward ? "redo" : "undo";
    const auto next = forward ? history.nextRedo() : history.nextUndo();

    // Checked before the empty case: with nothing to undo, expect_step 7 is compared with 0 and
    // gives stale_step, not "nothing to undo".
    if (const auto refused = checkExpectStep (args, next ? next->id : 0, word); refused.isNotEmpty())
        return error (refused);
    if (! next)
        return error ("nothing to " + word);

    juce::String label;
    if (forward)
        history.redo (label);
    else
        history.undo (label);
    // The label doubles as the success sign: if it is still empty, the step is reported as not
    // taken.
    if (label.isEmpty())
        return error (chainChangedText);

    juce::Array<juce::var> restoreErrors;
    for (const auto& line : history.lastRestoreErrors())
        restoreErrors.add (line);

    auto* result = new juce::DynamicObject();
    result->setProperty (forward ? "redone" : "undone", label);
    result->setProperty ("chain", chainState());
    result->setProperty ("restore_errors", restoreErrors);
    return ok (juce::var (result));
}

juce::var ToolDispatcher::undo (const juce::var& args) { return stepHistory (args, false); }

juce::var ToolDispatcher::redo (const juce::var& args) { return stepHistory (args, true); }
} // namespace morlex
