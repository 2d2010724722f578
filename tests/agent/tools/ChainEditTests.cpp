/*
 * Drives the chain_edit tool on a rack of three fixture plug-ins: JSON arguments go in through the
 * scene, and the tests compare the answer, the chain, the undo history and the activity log. These
 * must agree, because an accepted edit makes one revision, one undo step and its activity lines
 * together, while a refusal leaves them all alone. The rack bypass stands apart: it takes effect
 * without a revision or a step. Filling the rack counts as no edit either, so a scene starts at
 * revision 1 with an empty history.
 */
#include "agent/AgentScene.h"

namespace morlex
{
using test::AgentScene;

namespace
{
/** FxGain, FxLatency and FxSwitches, in that order. */
struct EditScene : AgentScene
{
    // Members are initialised in declaration order, so this order is also the slot order: FxGain
    // in slot 0, FxLatency in 1, FxSwitches in 2. Moving a line would change the slot numbers the
    // JSON cases rely on. The stored values are instance ids, which stay with a plug-in when it
    // moves.
    std::uint64_t gain = add (fixtures::kFxGain);
    std::uint64_t latency = add (fixtures::kFxLatency);
    std::uint64_t switches = add (fixtures::kFxSwitches);

    // Puts the chain's order into one string, so a single comparison catches a lost, added or
    // misplaced slot. Placeholders show up too, under the name in their description.
    juce::String names() const
    {
        juce::StringArray list;
        for (const auto& info : chain.slotInfos())
            list.add (info.description.name);
        return list.joinIntoString (",");
    }
};
} // namespace

TEST (ChainEdit, EveryRefusalLeavesTheRackAsItWas)
{
    struct Case
    {
        const char* args;
        const char* error;
    };
    // The cases that pair a valid output_gain_db of 3 with a bad second argument matter most: the
    // gain must still be 0 afterwards, so all arguments have to be checked before the first one is
    // applied.
    const Case cases[] = {
        { "{}", "chain_edit needs one of output_gain_db, pan, bypass, unload_slot, move or rack_bypass" },
        { R"({"expect_revision": 1})", "chain_edit needs one of output_gain_db, pan, bypass, unload_slot, move or rack_bypass" },
        { R"({"output_gain_db": "loud"})", "output_gain_db must be a number" },
        { R"({"pan": "left"})", "pan must be a number between -1 and 1" },
        { R"({"pan": 1.5})", "pan must be between -1 and 1" },
        { R"({"output_gain_db": 3, "pan": -1.01})", "pan must be between -1 and 1" },
        { R"({"bypass": 1})", "bypass must be an object {slot, bypassed}" },
        { R"({"bypass": {"slot": "x", "bypassed": true}})", "bypass.slot must be an integer" },
        { R"({"bypass": {"slot": 3, "bypassed": true}})", "bypass.slot out of range (no plugin in slot 3)" },
        { R"({"bypass": {"slot": -1, "bypassed": true}})", "bypass.slot out of range (no plugin in slot -1)" },
        { R"({"bypass": {"slot": 1}})", "bypass.bypassed is required" },
        { R"({"unload_slot": 1.5})", "unload_slot must be an integer" },
        { R"({"unload_slot": 3})", "unload_slot out of range (no plugin in slot 3)" },
        { R"({"move": [0, 1]})", "move must be an object {from, to}" },
        { R"({"move": {"from": 0}})", "move.from and move.to must be integers" },
        { R"({"move": {"from": 0, "to": 3}})", "move out of range" },
        { R"({"rack_bypass": "yes"})", "rack_bypass must be true or false" },
        { R"({"output_gain_db": 3, "rack_bypass": 1})", "rack_bypass must be true or false" },
        { R"({"unload_slot": 0, "move": {"from": 1, "to": 2}})", "unload_slot and move renumber the chain; ask for them in separate calls" },
    };
    // One scene serves all cases, so a change leaked by any of them is still there for the checks
    // after the loop.
    EditScene scene;
    const auto before = scene.names();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        EXPECT_EQ (scene.fail ("chain_edit", c.args), c.error);
    }
    EXPECT_EQ (scene.names(), before);
    EXPECT_EQ (scene.chain.getOutputGainDb(), 0.0f);
    EXPECT_EQ (scene.chain.getOutputPan(), 0.0f);
    EXPECT_FALSE (scene.chain.isRackBypassed());
    // Still the starting revision. A refusal must not advance it, or a caller's expect_revision
    // would go stale although nothing changed.
    EXPECT_EQ (scene.revision(), 1);
    EXPECT_EQ (scene.history.undoCount(), 0);
    EXPECT_TRUE (scene.activity.getEntries().empty());
}

TEST (ChainEdit, EachEditIsOneUndoStepWithItsLabelItsLinesAndOneRevision)
{
    struct Case
    {
        const char* args;
        const char* label;
        const char* lines; // joined by "|"
        const char* names; // the chain afterwards
        // What the chain holds afterwards, which can differ from what was asked for.
        float gainDb, pan;
    };
    // The activity line reports the request and the chain holds the limited value: 20 dB is logged
    // as +20.0 but stored as 12, and -90 is stored as -60. A pan of -0.004 is kept as it is yet
    // reads "centre", since it rounds to 0 percent. Numeric strings and 1 for true are accepted.
    // Lines count slots from one, so a move to index 2 reads "slot 3". A move from 2 to 2 changes
    // no order but is still a step.
    const Case cases[] = {
        { R"({"output_gain_db": 20})", "output_gain", "output gain +20.0 dB", "FxGain,FxLatency,FxSwitches", 12.0f, 0.0f },
        { R"({"output_gain_db": -2.5})", "output_gain", "output gain -2.5 dB", "FxGain,FxLatency,FxSwitches", -2.5f, 0.0f },
        { R"({"output_gain_db": -90})", "output_gain", "output gain -90.0 dB", "FxGain,FxLatency,FxSwitches", -60.0f, 0.0f },
        { R"({"pan": "0.5"})", "pan", "pan R50", "FxGain,FxLatency,FxSwitches", 0.0f, 0.5f },
        { R"({"pan": -0.3})", "pan", "pan L30", "FxGain,FxLatency,FxSwitches", 0.0f, -0.3f },
        { R"({"output_gain_db": 0, "pan": -0.004})", "output_gain, pan", "output gain +0.0 dB|pan centre",
          "FxGain,FxLatency,FxSwitches", 0.0f, -0.004f },
        { R"({"bypass": {"slot": "1", "bypassed": 1}})", "bypass", "bypassed FxLatency", "FxGain,FxLatency,FxSwitches", 0.0f, 0.0f },
        { R"({"bypass": {"slot": 2, "bypassed": false}})", "bypass", "enabled FxSwitches", "FxGain,FxLatency,FxSwitches", 0.0f, 0.0f },
        { R"({"unload_slot": 0})", "unload", "removed FxGain", "FxLatency,FxSwitches", 0.0f, 0.0f },
        { R"({"move": {"from": 0, "to": 2}})", "move", "moved FxGain to slot 3", "FxLatency,FxSwitches,FxGain", 0.0f, 0.0f },
        { R"({"move": {"from": 2, "to": 2}})", "move", "moved FxSwitches to slot 3", "FxGain,FxLatency,FxSwitches", 0.0f, 0.0f },
        { R"({"pan": 1, "bypass": {"slot": 0, "bypassed": true}, "move": {"from": 0, "to": 1}})", "pan, bypass, move",
          "pan R100|bypassed FxGain|moved FxGain to slot 2", "FxLatency,FxGain,FxSwitches", 0.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        // A new scene for each case, so the edit under test is the first one and must lead from
        // revision 1 to 2.
        EditScene scene;
        const auto state = scene.succeed ("chain_edit", c.args);
        EXPECT_EQ ((int) state["revision"], 2);
        EXPECT_EQ (scene.revision(), 2);
        EXPECT_EQ (scene.names(), c.names);
        EXPECT_EQ (scene.chain.getOutputGainDb(), c.gainDb);
        EXPECT_EQ (scene.chain.getOutputPan(), c.pan);
        // Asserted rather than expected, because the next line dereferences the undo step.
        ASSERT_EQ (scene.history.undoCount(), 1);
        EXPECT_EQ (scene.history.nextUndo()->label, c.label);
        EXPECT_EQ (state["undo_label"].toString(), c.label);
        EXPECT_EQ (scene.activityTexts().joinIntoString ("|"), c.lines);
        // One notification per call, even for the last case, which makes three edits at once.
        EXPECT_EQ (scene.changes, 1);
        // The lines of one call carry the id of its undo step, which is what ties the log to the
        // history.
        for (const auto& entry : scene.activity.getEntries())
            EXPECT_EQ (entry.step, (std::int64_t) scene.history.nextUndo()->id);
    }
}

TEST (ChainEdit, ABypassLineNamesTheSlotWhereTheInstanceEndedUp)
{
    EditScene scene;
    // The bypass addresses FxGain by its old index 0, and the move then takes it to 2. Both log
    // entries must give slot 2, or a reader would look for the bypassed plug-in in the wrong
    // place.
    scene.succeed ("chain_edit", R"({"bypass": {"slot": 0, "bypassed": true}, "move": {"from": 0, "to": 2}})");
    const auto& entries = scene.activity.getEntries();
    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0].slot, 2);
    EXPECT_EQ (entries[0].uid, scene.gain);
    EXPECT_EQ (entries[1].slot, 2);
    EXPECT_TRUE (scene.chain.slotInfos()[2].bypassed);
}

// Bypassing the whole rack is reported in the answer but kept out of the revision, the history and
// the log, so undo never has to step over it.
TEST (ChainEdit, TheRackBypassAloneIsNoChange)
{
    EditScene scene;
    const auto state = scene.succeed ("chain_edit", R"({"rack_bypass": true})");
    EXPECT_TRUE ((bool) state["rack_bypassed"]);
    EXPECT_TRUE (scene.chain.isRackBypassed());
    EXPECT_EQ ((int) state["revision"], 1);
    EXPECT_EQ (scene.history.undoCount(), 0);
    EXPECT_TRUE (scene.activity.getEntries().empty());
    EXPECT_EQ (scene.changes, 0);

    // With a real edit it rides along, and the edit alone makes the step.
    scene.succeed ("chain_edit", R"({"rack_bypass": false, "output_gain_db": 1})");
    EXPECT_FALSE (scene.chain.isRackBypassed());
    // The label names output_gain alone, although the same call also switched the rack bypass off.
    EXPECT_EQ (scene.history.nextUndo()->label, "output_gain");
}

TEST (ChainEdit, APlaceholderCanBeRemovedButNotBypassed)
{
    EditScene scene;
    auto description = AgentScene::description (fixtures::kFxGain);
    description.name = "Comp";
    description.manufacturerName = "Acme";
    // The two placeholders end up behind the live plug-ins, as slots 3 and 4 in this order. The
    // last flag picks the kind: false for a plug-in that failed to load, true for one held back
    // until the user decides. The refusals below differ accordingly.
    scene.chain.insertSlot (scene.chain.makePlaceholder (description, {}, "not installed", false), 0);
    scene.chain.insertSlot (scene.chain.makePlaceholder (description, {}, "it crashed the host", true), 0);

    EXPECT_EQ (scene.fail ("chain_edit", R"({"bypass": {"slot": 3, "bypassed": true}})"),
               "slot 3 holds Comp by Acme, which could not be loaded (not installed); its settings are kept for the project. "
               "Reinstall or authorize the plugin and reopen the project, or remove the slot with chain_edit unload_slot.");
    EXPECT_EQ (scene.fail ("chain_edit", R"({"bypass": {"slot": 4, "bypassed": true}})"),
               "slot 4 holds Comp, which was not loaded (it crashed the host); its settings are kept. "
               "Only the user can load it, with Load anyway in the slot's menu.");

    scene.succeed ("chain_edit", R"({"unload_slot": 3})");
    // One Comp remains, the held one from slot 4, which has moved up to slot 3.
    EXPECT_EQ (scene.names(), "FxGain,FxLatency,FxSwitches,Comp");
    // The removal is the sole line, so the two refused bypasses logged nothing.
    EXPECT_EQ (scene.activityTexts().joinIntoString ("|"), "removed Comp");
}
} // namespace morlex
