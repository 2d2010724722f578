/*
 * Checks the chain_state answer against racks built directly on the chain: its members and their
 * order, placeholders, the empty and the full rack, undo and redo steps, and the captured seconds.
 * Answers are mostly compared as JSON text or as joined member names, so a renamed, added or
 * reordered member fails a test. One test covers the dispatcher's cache, which must hand out
 * separate copies, take up a new revision and notice changes made on the chain without a tool
 * call.
 */
#include "AgentScene.h"
#include "support/InProcessInstance.h"
#include "support/MemberNames.h"

namespace morlex
{
using test::AgentScene;

namespace
{
using test::memberNames;

void appendInProcess (AgentScene& scene)
{
    // insertSlot reports whether the chain took the slot, so filling the rack below fails at the
    // first slot that is refused.
    EXPECT_TRUE (scene.chain.insertSlot (scene.chain.makeSlot (std::make_unique<test::InProcessInstance>(),
                                                               test::InProcessInstance::description()),
                                         0));
}
} // namespace

TEST (ChainState, AnswersTheWholeRackSlotBySlot)
{
    AgentScene scene;
    const auto gainId = scene.add (fixtures::kFxGain);
    const auto zam = test::zamComp();
    // The plug-in is optional, so the rack has three or four slots. The checks further down
    // therefore count the placeholders from the end.
    if (zam.isNotEmpty())
        scene.add (zam.toRawUTF8());
    const auto missing = AgentScene::description (fixtures::kFxLatency);
    // The last argument picks the kind of placeholder: false makes a slot reported as "missing",
    // true one reported as "held".
    scene.chain.insertSlot (scene.chain.makePlaceholder (missing, {}, "the plugin is not installed", false), 0);
    scene.chain.insertSlot (scene.chain.makePlaceholder (missing, {}, "held back after a crash", true), 0);
    scene.chain.setPresetName (0, "Loud");
    scene.chain.setOutputGainDb (-1.5f);

    const auto state = scene.succeed ("chain_state");
    EXPECT_EQ (memberNames (state).joinIntoString (","),
               "slots,max_slots,full,output_gain_db,pan,can_undo,can_redo,undo_step,redo_step,rack_bypassed,guard,capture_s,"
               "revision");
    // An exact text comparison, which also fixes the order of the guard's members and that trim_db
    // is written as 0.0.
    EXPECT_EQ (toJsonText (state["guard"]), R"({"active": false, "trim_db": 0.0, "triggered_count": 0, "releasing": false})");
    EXPECT_EQ ((int) state["max_slots"], 16);
    EXPECT_FALSE ((bool) state["full"]);
    // -1.5 has an exact float value, so comparing it as a double needs no tolerance.
    EXPECT_EQ ((double) state["output_gain_db"], -1.5);

    const auto* slots = state["slots"].getArray();
    ASSERT_NE (slots, nullptr);
    ASSERT_EQ (slots->size(), scene.chain.size());
    // The uid is expected as text, in quotes, while slot and the channel counts are numbers.
    EXPECT_EQ (toJsonText (slots->getReference (0)),
               R"({"slot": 0, "uid": ")" + juce::String (gainId) + R"(", "plugin_id": ")"
                   + juce::String (fixtures::kFxGain) + R"(", "name": "FxGain", "manufacturer": "Halvardin Fixtures", )"
                   + R"("preset": "Loud", "preset_edited": false, "bypassed": false, )"
                   + R"("channels": {"main_in": 2, "main_out": 2, "render": 2}})");
    if (zam.isNotEmpty())
    {
        EXPECT_EQ (slots->getReference (1)["name"].toString(), "ZamCompX2");
        EXPECT_EQ ((int) slots->getReference (1)["channels"]["main_in"], 2);
    }

    const auto& lost = slots->getReference (slots->size() - 2);
    // A placeholder has no "channels" member, as no plug-in is loaded to count them; it ends with
    // its kind and the error text instead.
    EXPECT_EQ (memberNames (lost).joinIntoString (","), "slot,uid,plugin_id,name,manufacturer,preset,preset_edited,bypassed,missing,error");
    EXPECT_EQ (lost["error"].toString(), "the plugin is not installed");
    const auto& held = slots->getReference (slots->size() - 1);
    EXPECT_EQ (memberNames (held).joinIntoString (","), "slot,uid,plugin_id,name,manufacturer,preset,preset_edited,bypassed,held,error");
}

TEST (ChainState, AnEmptyRackAndAFullOne)
{
    AgentScene scene;
    auto state = scene.succeed ("chain_state");
    EXPECT_EQ (toJsonText (state["slots"]), "[]");
    EXPECT_FALSE ((bool) state["full"]);
    // A step of 0 means there is none. The labels are then absent altogether, not empty.
    EXPECT_EQ ((int) state["undo_step"], 0);
    EXPECT_EQ ((int) state["redo_step"], 0);
    EXPECT_FALSE (state.hasProperty ("undo_label"));
    EXPECT_FALSE (state.hasProperty ("redo_label"));
    EXPECT_FALSE (state.hasProperty ("restore"));

    // Fills the rack to its limit; "full" must turn true at exactly 16 slots.
    for (int i = 0; i < RackChain::maxSlots; ++i)
        appendInProcess (scene);
    state = scene.succeed ("chain_state");
    EXPECT_EQ (state["slots"].size(), 16);
    EXPECT_TRUE ((bool) state["full"]);
}

TEST (ChainState, UndoAndRedoStepsShowTheirIdsAndOnlyNonEmptyLabels)
{
    AgentScene scene;
    // A step with an empty label can still be undone: its id is shown, but the undo_label member
    // is left out.
    scene.history.checkpoint ("");
    auto state = scene.succeed ("chain_state");
    EXPECT_TRUE ((bool) state["can_undo"]);
    EXPECT_EQ ((juce::int64) state["undo_step"], (juce::int64) scene.history.nextUndo()->id);
    EXPECT_FALSE (state.hasProperty ("undo_label"));

    scene.succeed ("chain_edit", R"({"pan": -0.25})");
    // Takes back the pan edit and not the checkpoint beneath it, so "pan" becomes the redo label.
    scene.succeed ("undo");
    state = scene.succeed ("chain_state");
    EXPECT_TRUE ((bool) state["can_redo"]);
    EXPECT_EQ (state["redo_label"].toString(), "pan");
    EXPECT_EQ ((juce::int64) state["redo_step"], (juce::int64) scene.history.nextRedo()->id);
}

TEST (ChainState, IsServedFromTheCacheUntilSomethingItShowsMovesAndEachCallerGetsItsOwnCopy)
{
    AgentScene scene;
    scene.add (fixtures::kFxGain);

    auto first = scene.tools->chainState();
    // Kept as text because a var shares its object: a second var of the answer would change along
    // with the scribbles below.
    const auto text = toJsonText (first);
    first.getDynamicObject()->setProperty ("guard", "scribbled");
    // Writes into a nested object on purpose. A copy of the outer object alone would pass the
    // guard check and still let this name through to the cache.
    first["slots"][0].getDynamicObject()->setProperty ("name", "scribbled");
    EXPECT_EQ (toJsonText (scene.tools->chainState()), text) << "a caller's change reached the cache";

    // A bump alone keeps the cache and shows the new revision.
    scene.tools->noteChainChanged();
    const auto bumped = scene.tools->chainState();
    EXPECT_EQ ((int) bumped["revision"], 2);
    EXPECT_EQ (toJsonText (bumped["slots"]), toJsonText (juce::JSON::parse (text)["slots"]));

    // A change made outside the tools shows at once.
    scene.chain.setPresetName (0, "Warm");
    // No note function was called for this change, so the cache has to find out from the chain
    // itself that it is stale.
    EXPECT_EQ (scene.tools->chainState()["slots"][0]["preset"].toString(), "Warm");

    const auto edited = scene.succeed ("chain_edit", R"({"output_gain_db": 2})");
    // noteChainChanged made it 2 and this edit makes it 3; setting the preset name directly on the
    // chain did not count.
    EXPECT_EQ ((int) edited["revision"], 3);
    EXPECT_EQ ((int) scene.tools->chainState()["revision"], 3);
}

TEST (ChainState, CaptureSecondsAreTakenToTheNearestTenth)
{
    AgentScene scene;
    EXPECT_EQ ((double) scene.succeed ("chain_state")["capture_s"], 0.0);

    scene.inputHistory.prepare (48000.0);
    // 2400 samples at 48000 Hz are 0.05 s, so the 145 blocks below make 7.25 s.
    juce::AudioBuffer<float> block (2, 2400);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.25f, 2400); // silence is not recorded
    for (int i = 0; i < 145; ++i) // 7.25 s
        scene.inputHistory.push (block, true, 120.0, -1, nullptr);
    ASSERT_DOUBLE_EQ (scene.inputHistory.availableSeconds(), 7.25);
    // 7.25 lies exactly halfway and has an exact binary value, so this shows that a tie goes up to
    // 7.3, not down to 7.2. Comparing the text also shows that no stray digits follow.
    EXPECT_EQ (toJsonText (scene.succeed ("chain_state")["capture_s"]), "7.3");
}
} // namespace morlex
