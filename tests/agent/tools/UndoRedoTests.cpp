/*
 * Checks the undo and redo tools against a real chain, through their replies, the history's step
 * ids, the revision and the rendered audio. Changes go in through the tools, each leaving a step
 * that undo takes back and redo applies again. A step id or a revision can be passed along as a
 * guard, and a mismatch refuses the call. A plug-in that cannot be recreated is reported while the
 * rest of the undo goes through.
 */
#include "agent/AgentScene.h"
#include "support/InProcessInstance.h"

namespace morlex
{
using test::AgentScene;

// Renders after each change and compares those renders on the way back and forward, so a state
// that is restored but not heard would fail.
TEST (UndoRedo, EveryChangeIsUndoneAndRedoneAndTheAudioFollows)
{
    AgentScene scene;
    scene.add (fixtures::kFxGain);
    const auto zam = test::zamComp();
    // The raw pointer belongs to zam, which therefore has to stay a named variable.
    scene.add (zam.isNotEmpty() ? zam.toRawUTF8() : fixtures::kFxLatency);
    scene.add (fixtures::kFxSwitches);

    // The label is what undo and redo report for the step; a chain_edit that sets two things joins
    // their names.
    struct Change
    {
        const char* tool;
        const char* args;
        const char* label;
        bool audible; // a move among plug-ins that only scale the signal sounds the same
    };
    // Slot numbers refer to the chain as the earlier changes left it, so the order of the entries
    // matters.
    const Change changes[] = {
        { "set_params", R"({"slot": 0, "params": {"Gain": "-6 dB"}})", "set_params", true },
        { "set_params", R"({"slot": 2, "params": {"Gain": "+9 dB"}})", "set_params", true },
        { "chain_edit", R"({"output_gain_db": -3, "pan": 0.4})", "output_gain, pan", true },
        { "chain_edit", R"({"bypass": {"slot": 2, "bypassed": true}})", "bypass", true },
        { "chain_edit", R"({"move": {"from": 0, "to": 2}})", "move", false },
        { "chain_edit", R"({"unload_slot": 2})", "unload", true },
    };

    // Starts with the untouched chain: renders[i] is the sound before change i and renders[i + 1]
    // the sound after it, 7 renders for 6 changes.
    std::vector<juce::AudioBuffer<float>> renders { scene.render() };
    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.args);
        scene.succeed (change.tool, change.args);
        renders.push_back (scene.render());
        EXPECT_EQ (test::sameAudio (renders[renders.size() - 2], renders.back()), ! change.audible);
    }
    const auto revisionAfterChanges = scene.revision();

    for (int i = (int) std::size (changes) - 1; i >= 0; --i)
    {
        SCOPED_TRACE (juce::String ("undo ") + changes[i].args);
        // Read before the call, since the undo moves the step to the redo side, where it keeps its
        // id.
        const auto step = (juce::int64) scene.history.nextUndo()->id;
        const auto result = scene.succeed ("undo", "{\"expect_step\": " + juce::String (step) + "}");
        EXPECT_EQ (result["undone"].toString(), changes[i].label);
        EXPECT_EQ (toJsonText (result["restore_errors"]), "[]");
        EXPECT_EQ ((juce::int64) result["chain"]["redo_step"], step);
        EXPECT_TRUE (test::sameAudio (scene.render(), renders[(size_t) i]));
    }
    // The failed call must not count as a change, which the revision check at the end would show.
    EXPECT_EQ (scene.fail ("undo"), "nothing to undo");

    for (size_t i = 0; i < std::size (changes); ++i)
    {
        SCOPED_TRACE (juce::String ("redo ") + changes[i].args);
        const auto result = scene.succeed ("redo");
        EXPECT_EQ (result["redone"].toString(), changes[i].label);
        EXPECT_TRUE (test::sameAudio (scene.render(), renders[i + 1]));
    }
    // Undo and redo move the revision forward and never back: 6 undos and 6 redos add 12.
    EXPECT_EQ (scene.revision(), revisionAfterChanges + 2 * (std::int64_t) std::size (changes));
    EXPECT_EQ (scene.activityTexts()[11], "redid: unload");
}

// Covers the guard on an empty history first, then with two steps, where a wrong id, a right id
// with an old revision and a right pair are tried in turn.
TEST (UndoRedo, TheExpectedStepGuardsWhichChangeIsTakenBack)
{
    AgentScene scene;
    struct Case
    {
        const char* args;
        const char* error;
    };
    // An empty history counts as step 0, so expecting 0 passes the guard and finds nothing to
    // undo, while 3 is stale. Fractions, negatives, huge numbers and words are turned down as
    // arguments.
    const Case emptyHistory[] = {
        { R"({"expect_step": 0})", "nothing to undo" },
        { R"({"expect_step": 3})", "stale_step: the next undo is not the step you meant (it is 0); call chain_state" },
        { R"({"expect_step": 7.5})", "expect_step must be an integer" },
        { R"({"expect_step": -1})", "expect_step must be an integer" },
        { R"({"expect_step": 1e300})", "expect_step must be an integer" },
        { R"({"expect_step": "x"})", "expect_step must be an integer" },
    };
    for (const auto& c : emptyHistory)
    {
        SCOPED_TRACE (c.args);
        EXPECT_EQ (scene.fail ("undo", c.args), c.error);
    }
    EXPECT_EQ (scene.fail ("redo", R"({"expect_step": 2})"), "stale_step: the next redo is not the step you meant (it is 0); call chain_state");

    scene.succeed ("chain_edit", R"({"output_gain_db": -1})");
    scene.succeed ("chain_edit", R"({"output_gain_db": -2})");
    const auto state = scene.succeed ("chain_state");
    const auto newest = (juce::int64) state["undo_step"];
    // Step ids are consecutive, so the first edit's id is one below the newest.
    const auto older = (juce::int64) scene.history.nextUndo()->id - 1;
    EXPECT_EQ (newest, (juce::int64) scene.history.nextUndo()->id);

    EXPECT_EQ (scene.fail ("undo", "{\"expect_step\": " + juce::String (older) + "}"),
               "stale_step: the next undo is not the step you meant (it is " + juce::String (newest) + "); call chain_state");
    // The step is right here and the revision is not; one failing guard is enough to refuse.
    EXPECT_TRUE (scene.fail ("undo", "{\"expect_step\": " + juce::String (newest) + ", \"expect_revision\": 1}").startsWith ("stale_revision:"));
    // Both figures are taken after the refusals, so the checks below measure the successful undo
    // alone.
    const auto revision = scene.revision();
    const auto activity = scene.activity.getEntries().size();

    // The step is sent as a string of digits, which is accepted, unlike the "x" above.
    const auto undone = scene.succeed ("undo", "{\"expect_step\": \"" + juce::String (newest) + "\", \"expect_revision\": "
                                                   + juce::String (revision) + "}");
    EXPECT_EQ ((juce::int64) undone["chain"]["undo_step"], older);
    EXPECT_EQ ((juce::int64) undone["chain"]["redo_step"], newest);
    EXPECT_EQ ((int) undone["revision"], revision + 1);
    EXPECT_EQ ((int) undone["chain"]["revision"], revision + 1);
    // Back to the first edit's -1 dB, not to the default: one call takes back one step.
    EXPECT_EQ (scene.chain.getOutputGainDb(), -1.0f);
    EXPECT_EQ (scene.activity.getEntries().size(), activity + 1);

    // A new change empties the redo side.
    scene.succeed ("chain_edit", R"({"pan": 0.1})");
    EXPECT_EQ (scene.fail ("redo"), "nothing to redo");
}

// An undo that cannot bring a plug-in back still succeeds: it reports the plug-in and puts a
// placeholder in the slot.
TEST (UndoRedo, APluginThatCannotBeCreatedAgainIsNamedInTheRestoreErrors)
{
    AgentScene scene;
    scene.add (fixtures::kFxGain);
    scene.chain.insertSlot (scene.chain.makeSlot (std::make_unique<test::InProcessInstance>(), test::InProcessInstance::description()), 0);
    scene.succeed ("chain_edit", R"({"unload_slot": 1})");

    const auto result = scene.succeed ("undo");
    EXPECT_EQ (result["undone"].toString(), "unload");
    ASSERT_EQ (result["restore_errors"].size(), 1);
    EXPECT_TRUE (result["restore_errors"][0].toString().contains ("InProcess")) << toJsonText (result["restore_errors"]);
    // The placeholder keeps the slot, so the count is 2 as before the unload.
    EXPECT_EQ (scene.chain.size(), 2);
    EXPECT_TRUE (scene.chain.slotInfos()[1].placeholder);

    // The before-state is captured afresh, so the next step holds the rack as it really is.
    scene.succeed ("chain_edit", R"({"pan": 0.5})");
    scene.succeed ("undo");
    // Undoing the pan must neither drop the placeholder nor bring back an older chain.
    EXPECT_EQ (scene.chain.size(), 2);
    EXPECT_EQ (scene.chain.getOutputPan(), 0.0f);
}
} // namespace morlex
