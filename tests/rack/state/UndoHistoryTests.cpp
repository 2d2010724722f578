/*
 * Drives UndoHistory against a chain of fixture plug-ins and compares counts, labels and rendered
 * audio. A checkpoint records the rack as it stands, so each test makes it before the edit it is
 * to undo. A step then moves between the undo and the redo list, and a step that fails or is
 * interrupted must stay where it was. Limits on entries and bytes are tested with blocks large
 * enough to reach them.
 */
#include "rack/state/UndoHistory.h"

#include "RackStateScene.h"

namespace morlex
{
using test::StateFixtureCalls;

namespace
{
// An empty text from undo() or redo() means that no step was taken; otherwise it is the label of
// the step.
struct HistoryScene : test::RackStateScene
{
    UndoHistory history { chain };
    juce::String label;

    juce::String undo() { return history.undo (label); }
    juce::String redo() { return history.redo (label); }
};

// The parameter takes 0 to 1 for 0 to 65536 KiB: 20 MiB is 20480 KiB, which gives 0.3125.
void setSizeKiB (test::RackStateScene& scene, int slot, int kib)
{
    scene.parameter (slot, "Size").setValueNotifyingHost ((float) kib / 65536.0f);
}
} // namespace

TEST (UndoHistory, FiftyEntriesAreKeptAndWithdrawingAPushBringsBackWhatItTrimmed)
{
    HistoryScene scene;
    // Ids count from 1, so the 51st push drops the entry with id 1.
    for (int i = 1; i <= 51; ++i)
        scene.history.checkpoint ("step " + juce::String (i));

    EXPECT_EQ (scene.history.undoCount(), 50);
    EXPECT_FALSE (scene.history.contains (1));
    const auto last = scene.history.lastPushedId();
    EXPECT_EQ (last, 51u);

    // Withdrawing entry 51 returns entry 1, so the count stays at 50 but now covers 1 to 50.
    scene.history.remove (last);
    EXPECT_EQ (scene.history.undoCount(), 50);
    EXPECT_TRUE (scene.history.contains (1));
    EXPECT_FALSE (scene.history.contains (last));
    EXPECT_EQ (scene.history.nextUndo()->label, "step 50");
}

TEST (UndoHistory, TheByteLimitCountsSharedBlocksOnceAndNeverTrimsTheNewest)
{
    HistoryScene scene;
    scene.add (fixtures::kFxState);
    setSizeKiB (scene, 0, 20 * 1024);

    scene.history.checkpoint ("A");
    scene.history.checkpoint ("A again"); // nothing changed: shares A's block
    const auto blockBytes = scene.history.totalBytes (false);
    EXPECT_GT (blockBytes, 20u * 1024 * 1024);
    EXPECT_EQ (scene.history.undoCount(), 2);

    // Another gain makes another state block, so B cannot share the one that both A entries hold.
    scene.parameter (0, "Gain").setValueNotifyingHost (0.3f);
    scene.history.checkpoint ("B");
    EXPECT_EQ (scene.history.undoCount(), 3);

    // A third distinct block passes 64 MiB: both entries holding A's block go, B and C stay.
    scene.parameter (0, "Gain").setValueNotifyingHost (0.6f);
    scene.history.checkpoint ("C");
    // Dropping the first entry alone frees no block, as "A again" still holds it. Both have to go
    // before the total falls, which takes the count from four to two.
    EXPECT_EQ (scene.history.undoCount(), 2);
    EXPECT_LE (scene.history.totalBytes (false), 64u * 1024 * 1024);
    EXPECT_EQ (scene.history.nextUndo()->label, "C");

    // A limit of 1024 bytes is below a single entry. The first is kept all the same because it is
    // the newest, and it goes as soon as the second arrives.
    UndoHistory small (scene.chain, 50, 1024);
    small.checkpoint ("larger than the limit");
    scene.parameter (0, "Gain").setValueNotifyingHost (0.1f);
    small.checkpoint ("larger too");
    EXPECT_EQ (small.undoCount(), 1);
    EXPECT_EQ (small.nextUndo()->label, "larger too");
}

TEST (UndoHistory, UndoAndRedoReturnTheAudioAcrossLoadsParametersMovesAndBypasses)
{
    HistoryScene scene;
    // audio[n] and order[n] describe the rack after n edits, with the empty rack at 0. The loops
    // below use the step number as the index.
    std::vector<juce::AudioBuffer<float>> audio { scene.render() };
    const auto names = [&]
    {
        juce::StringArray list;
        for (const auto& info : scene.chain.slotInfos())
            list.add (info.description.name + (info.bypassed ? " (bypassed)" : ""));
        return list;
    };
    std::vector<juce::StringArray> order { names() };
    // Called after each edit, never between checkpoint and edit, or the indexes would no longer
    // match the steps.
    const auto record = [&] { audio.push_back (scene.render()); order.push_back (names()); };

    scene.history.checkpoint ("load_plugin");
    scene.add (fixtures::kFxLatency);
    record();
    scene.history.checkpoint ("load_plugin");
    scene.add (fixtures::kFxGain);
    record();
    scene.history.checkpoint ("set_params");
    scene.parameter (1, "Gain").setValueNotifyingHost (0.5f);
    record();
    scene.history.checkpoint ("move");
    scene.chain.moveSlot (1, 0);
    record();
    scene.history.checkpoint ("bypass");
    scene.chain.setBypass (0, true);
    record();

    // Five edits give six recordings, so the undos compare with 4 down to 0. The index is signed
    // because the loop ends by going below zero.
    for (int step = (int) audio.size() - 2; step >= 0; --step)
    {
        SCOPED_TRACE ("undo to " + juce::String (step));
        EXPECT_NE (scene.undo(), "");
        EXPECT_TRUE (scene.history.lastRestoreErrors().isEmpty());
        EXPECT_TRUE (test::sameAudio (scene.render(), audio[(size_t) step]));
        EXPECT_EQ (names(), order[(size_t) step]);
    }
    // The list is used up, so a sixth undo takes no step.
    EXPECT_EQ (scene.undo(), "");

    for (size_t step = 1; step < audio.size(); ++step)
    {
        SCOPED_TRACE ("redo to " + juce::String ((int) step));
        EXPECT_NE (scene.redo(), "");
        EXPECT_TRUE (test::sameAudio (scene.render(), audio[step]));
        EXPECT_EQ (names(), order[step]);
    }
    EXPECT_EQ (scene.label, "bypass");
    EXPECT_EQ (scene.history.stepSnapshot()->slots.size(), 2u);
}

TEST (UndoHistory, StepsMoveBetweenTheListsAndAClearVoidsEverythingBefore)
{
    HistoryScene scene;
    EXPECT_EQ (scene.undo(), "");
    EXPECT_EQ (scene.history.stepSnapshot(), nullptr);

    scene.history.checkpoint ("A");
    scene.history.checkpoint ("B");
    const auto b = scene.history.lastPushedId();
    EXPECT_EQ (scene.undo(), "B");
    EXPECT_EQ (scene.history.nextRedo()->id, b);

    scene.history.checkpoint ("C");
    EXPECT_EQ (scene.history.redoCount(), 0);
    // Pushing C emptied the redo list. Withdrawing C must bring B back, as if the push had not
    // happened.
    scene.history.remove (scene.history.lastPushedId());
    EXPECT_EQ (scene.history.redoCount(), 1);
    EXPECT_EQ (scene.history.nextRedo()->label, "B");

    // The token is taken before the clear, as by a change that began earlier and finishes late.
    // push() compares it and drops the snapshot, so the last id reads 0 and both lists stay empty.
    const auto token = scene.history.changeToken();
    auto kept = ChainSnapshot::capture (scene.chain, nullptr);
    scene.history.clear();
    scene.history.push ("stale", std::move (kept), token);
    EXPECT_EQ (scene.history.lastPushedId(), 0u);
    EXPECT_EQ (scene.history.undoCount() + scene.history.redoCount(), 0);
    EXPECT_FALSE (scene.history.contains (b));
}

TEST (UndoHistory, RedoOfAPluginTheGateNowHoldsBackLeavesAHeldPlaceholder)
{
    HistoryScene scene;
    scene.history.checkpoint ("load_plugin");
    scene.add (fixtures::kFxGain);
    EXPECT_EQ (scene.undo(), "load_plugin");
    EXPECT_EQ (scene.chain.size(), 0);

    // A non-empty text from the gate is the reason for holding a plug-in back; an empty one lets
    // it load.
    scene.chain.setLoadGate ([] (const juce::PluginDescription&) { return juce::String ("held back: it crashed the host"); });
    // The step still counts as done. The refusal is reported through lastRestoreErrors, and a held
    // slot stands in the plug-in's place.
    EXPECT_EQ (scene.redo(), "load_plugin");
    EXPECT_EQ (scene.history.lastRestoreErrors(), juce::StringArray ({ "slot 0 (FxGain): held back: it crashed the host" }));
    ASSERT_EQ (scene.chain.size(), 1);
    EXPECT_TRUE (scene.chain.slotInfos()[0].held);
}

TEST (UndoHistory, AnUndoThatMeetsAnEditOfTheChainKeepsItsStep)
{
    HistoryScene scene;
    scene.add (fixtures::kFxGain);
    scene.add (fixtures::kFxState);
    scene.history.checkpoint ("unload");
    scene.chain.unloadSlot (1);

    // The gate runs while the step loads the removed slot again: an edit made meanwhile.
    scene.chain.setLoadGate ([&scene] (const juce::PluginDescription&)
    {
        // Takes away the slot that the undo is not loading, so the chain is no longer the one the
        // step began with. The empty text returned next lets the load go on, so the step stops
        // because of the edit and not because of a refusal.
        scene.chain.unloadSlot (0);
        return juce::String();
    });
    // Empty as for a used-up history, but the entry is still in the undo list. The chain keeps the
    // edit and does not get the reloaded plug-in.
    EXPECT_EQ (scene.undo(), "");
    EXPECT_EQ (scene.history.undoCount(), 1);
    EXPECT_EQ (scene.history.redoCount(), 0);
    EXPECT_EQ (scene.chain.size(), 0);
}

TEST (UndoHistory, APluginThatThrowsPartWayThroughAnUndoLeavesTheRackWhereTheStepBegan)
{
    HistoryScene scene;
    scene.add (fixtures::kFxState);
    scene.add (fixtures::kFxState);
    const auto before = scene.render();

    scene.history.checkpoint ("set_params");
    // Both slots change, so the undo has two states to put back and can fail between them.
    scene.parameter (0, "Gain").setValueNotifyingHost (0.4f);
    scene.parameter (1, "Gain").setValueNotifyingHost (0.5f);
    const auto after = scene.render();

    StateFixtureCalls::failRestoreAfter (1); // the first slot takes its old state, the second throws
    EXPECT_THROW (scene.undo(), std::exception);
    // The first slot had already taken its old state, so sounding like after proves that it was
    // put back.
    EXPECT_TRUE (test::sameAudio (scene.render(), after));
    EXPECT_EQ (scene.history.undoCount(), 1);
    EXPECT_EQ (scene.history.redoCount(), 0);

    // The kept step works on the next try, and the redo then leads to the edited sound again.
    EXPECT_EQ (scene.undo(), "set_params");
    EXPECT_TRUE (test::sameAudio (scene.render(), before));
    EXPECT_EQ (scene.redo(), "set_params");
    EXPECT_TRUE (test::sameAudio (scene.render(), after));
}
} // namespace morlex
