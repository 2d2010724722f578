/*
 * Exercises capturing a rack chain as a snapshot and putting it back. The tests build a chain in a
 * scene, capture it, edit it, and then compare two captures or restore the earlier one, passing a
 * capture of the present chain beside it. Capturing against an earlier snapshot lets unchanged
 * blocks be shared, which is what keeps a large state from being copied again. The fixture
 * plug-ins count state reads and writes in one shared counter, so it has to be reset just before
 * the call being measured.
 */
#include "rack/state/ChainSnapshot.h"

#include "RackStateScene.h"

namespace morlex
{
using test::StateFixtureCalls;

namespace
{
// The base scene is built first and the members then run in declaration order, so the three ids
// belong to slots 0, 1 and 2. The tests address slots by those indexes; reordering the members
// would change which plug-in each index means.
struct SnapshotScene : test::RackStateScene
{
    std::uint64_t first = add (fixtures::kFxState);
    std::uint64_t second = add (fixtures::kFxState);
    std::uint64_t gain = add (fixtures::kFxGain);
};
} // namespace

TEST (ChainSnapshot, ACaptureSharesEveryBlockThatDidNotChange)
{
    SnapshotScene scene;
    scene.chain.setBypass (2, true);
    scene.chain.setPresetName (0, "Warm");
    scene.chain.setOutputGainDb (-3.0f);

    // A null second argument means there is no earlier snapshot to share with, so this capture
    // stands alone.
    const auto before = ChainSnapshot::capture (scene.chain, nullptr);
    // Asserted rather than expected, because the lines below index slots 0 and 2.
    ASSERT_EQ (before.slots.size(), 3u);
    EXPECT_GT (before.slots[0].stateBlock->getSize(), 1024u * 1024u);
    EXPECT_EQ (before.slots[0].presetName, "Warm");
    EXPECT_TRUE (before.slots[2].bypassed);
    EXPECT_EQ (before.outputGainDb, -3.0f);

    scene.parameter (1, "Gain").setValueNotifyingHost (0.2f);
    // Cleared after the edit, so the two reads counted below belong to the second capture alone.
    StateFixtureCalls::reset();
    const auto after = ChainSnapshot::capture (scene.chain, &before);
    EXPECT_EQ (StateFixtureCalls::gets(), 2);
    for (const size_t kept : { 0u, 2u })
    {
        SCOPED_TRACE ((int) kept);
        // These are shared pointers, so equality means the very same allocation, not merely equal
        // contents. A capture that made an identical copy would fail here.
        EXPECT_EQ (after.slots[kept].stateBlock, before.slots[kept].stateBlock);
        EXPECT_EQ (after.slots[kept].exactValues, before.slots[kept].exactValues);
    }
    EXPECT_NE (after.slots[1].stateBlock, before.slots[1].stateBlock);
    EXPECT_NE (after.slots[1].exactValues, before.slots[1].exactValues);
}

// Eight slots still give version 1 and the ninth raises it to 2, so the two cases sit on either
// side of the boundary.
TEST (ChainSnapshot, TheDocumentVersionFollowsTheSlotCount)
{
    for (const auto& [count, version] : { std::pair { 8, 1 }, std::pair { 9, 2 } })
    {
        SCOPED_TRACE (count);
        ChainSnapshot snapshot;
        for (int i = 0; i < count; ++i)
        {
            ChainSnapshot::Slot record;
            // A bare number is enough as a slot's held JSON, so nine slots can be written without
            // loading a plug-in.
            record.heldSlotJson = juce::var (i);
            snapshot.slots.push_back (record);
        }
        const auto document = snapshot.toJson ("session");
        // The object keeps its properties in insertion order, so this fixes "version" as the first
        // member written, not just as present.
        EXPECT_EQ (document.getDynamicObject()->getProperties().getName (0).toString(), "version");
        EXPECT_EQ ((int) document["version"], version);
        EXPECT_EQ (document["slots"].size(), count);
    }
}

TEST (ChainSnapshot, ASnapshotIsCurrentUntilAnythingItDescribesMoves)
{
    SnapshotScene scene;
    // The edits run one after another on the same chain and are not undone. Each must therefore
    // set a value the chain does not already hold, and each round captures afresh so that only its
    // own edit can make the snapshot stale.
    const std::pair<const char*, std::function<void (RackChain&)>> edits[] = {
        { "a parameter", [] (RackChain& c) { c.processorAt (2)->getParameters()[0]->setValueNotifyingHost (0.1f); } },
        { "a preset name", [] (RackChain& c) { c.setPresetName (1, "Other"); } },
        { "a bypass", [] (RackChain& c) { c.setBypass (0, true); } },
        { "the gain", [] (RackChain& c) { c.setOutputGainDb (2.0f); } },
        { "the pan", [] (RackChain& c) { c.setOutputPan (-0.5f); } },
    };

    for (const auto& [name, edit] : edits)
    {
        SCOPED_TRACE (name);
        const auto snapshot = ChainSnapshot::capture (scene.chain, nullptr);
        EXPECT_TRUE (snapshot.isCurrent (scene.chain));
        edit (scene.chain);
        EXPECT_FALSE (snapshot.isCurrent (scene.chain));
    }
}

TEST (ChainSnapshot, RestoringOntoAnUnchangedChainCallsNoPlugin)
{
    SnapshotScene scene;
    scene.chain.setBypass (2, true);
    scene.chain.setPresetName (0, "Warm");
    scene.chain.setOutputGainDb (-3.0f);
    const auto before = ChainSnapshot::capture (scene.chain, nullptr);
    // Captured against the first snapshot with no edit between, so the two share their blocks and
    // restore has no state to move.
    const auto now = ChainSnapshot::capture (scene.chain, &before);

    StateFixtureCalls::reset();
    const auto ids = scene.chain.instanceIds();
    // Starts as true so that the check for false proves restore wrote the flag.
    bool changed = true;
    // Restore returns its problems as a list of texts; an empty list means that it met none.
    EXPECT_TRUE (ChainSnapshot::restore (scene.chain, before, now, &changed).isEmpty());
    EXPECT_FALSE (changed);
    EXPECT_EQ (StateFixtureCalls::gets(), 0);
    EXPECT_EQ (StateFixtureCalls::sets(), 0);
    EXPECT_EQ (scene.chain.instanceIds(), ids);
    EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "Warm");
    EXPECT_TRUE (scene.chain.slotInfos()[2].bypassed);
    EXPECT_EQ (scene.chain.getOutputGainDb(), -3.0f);
}

TEST (ChainSnapshot, OnlyTheSlotThatChangedIsCopiedAndPutBack)
{
    SnapshotScene scene;
    // Rendered before the edit as the reference: the sound must differ after the edit and match
    // again after the restore.
    const auto audioBefore = scene.render();
    const auto before = ChainSnapshot::capture (scene.chain, nullptr);

    scene.parameter (1, "Gain").setValueNotifyingHost (0.2f);
    const auto after = ChainSnapshot::capture (scene.chain, &before);
    EXPECT_EQ (after.slots[0].stateBlock, before.slots[0].stateBlock);
    EXPECT_NE (after.slots[1].stateBlock, before.slots[1].stateBlock);
    EXPECT_NE (after.slots[1].exactValues, before.slots[1].exactValues);
    EXPECT_FALSE (test::sameAudio (scene.render(), audioBefore));

    StateFixtureCalls::reset();
    EXPECT_TRUE (ChainSnapshot::restore (scene.chain, before, after, nullptr).isEmpty());
    // Slots 0 and 1 hold the same fixture, so a restore that also wrote the unchanged slot 0 would
    // count 2 here.
    EXPECT_EQ (StateFixtureCalls::sets(), 1);
    EXPECT_TRUE (test::sameAudio (scene.render(), audioBefore));
}

TEST (ChainSnapshot, AnEmptyStateIsPutBackThroughItsValuesAlone)
{
    // Hosted VST3 plug-ins always wrap their state, so the record of a plug-in that saves
    // no bytes is made here: an empty block and the values it was saved with.
    test::RackStateScene scene;
    scene.add (fixtures::kFxState);
    scene.parameter (0, "Gain").setValueNotifyingHost (0.25f);
    auto saved = ChainSnapshot::capture (scene.chain, nullptr);
    saved.slots[0].stateBlock = std::make_shared<const juce::MemoryBlock>();

    const auto json = saved.slots[0].toJson();
    // The text form is the byte count, a dot and then the encoded bytes, so an empty block becomes
    // "0." with nothing after the dot. The values then go under "params", and "exact_params" is
    // left out.
    EXPECT_EQ (json["state_b64"].toString(), "0.");
    EXPECT_EQ (juce::JSON::toString (json["params"]), juce::JSON::toString (saved.slots[0].exactValues->toJson()));
    EXPECT_FALSE (json.hasProperty ("exact_params"));

    scene.parameter (0, "Gain").setValueNotifyingHost (0.75f);
    const auto now = ChainSnapshot::capture (scene.chain, nullptr);

    StateFixtureCalls::reset();
    EXPECT_TRUE (ChainSnapshot::restore (scene.chain, saved, now, nullptr).isEmpty());
    // With no bytes to hand over, the plug-in's state setter is not called; the value gets from
    // 0.75 back to 0.25 through the saved values only.
    EXPECT_EQ (StateFixtureCalls::sets(), 0);
    EXPECT_NEAR (scene.parameter (0, "Gain").getValue(), 0.25f, 1.0e-6f);
}

// The chain goes from first, second, gain, placeholder to gain, first before it is restored.
// Instances still loaded are moved back and keep their ids, while the removed plug-in and
// placeholder are made anew under new ids.
TEST (ChainSnapshot, RemovedSlotsComeBackWithNewIdsAndPlaceholdersStayPlaceholders)
{
    SnapshotScene scene;
    const auto held = juce::JSON::parse (R"({"plugin": "", "note": "kept as it was"})");
    juce::PluginDescription missing;
    missing.name = "Gone";
    // The placeholder lands after the three loaded slots, at index 3, so the 0 given here is not a
    // position.
    scene.chain.insertSlot (scene.chain.makePlaceholder (missing, held, "not installed", true), 0);
    scene.parameter (1, "Gain").setValueNotifyingHost (0.3f);
    const auto audioBefore = scene.render();
    const auto before = ChainSnapshot::capture (scene.chain, nullptr);

    // The higher index goes first; unloading slot 1 before it would shift the placeholder down to
    // index 2.
    scene.chain.unloadSlot (3);
    scene.chain.unloadSlot (1);
    scene.chain.moveSlot (1, 0);
    const auto now = ChainSnapshot::capture (scene.chain, &before);

    bool changed = true;
    EXPECT_TRUE (ChainSnapshot::restore (scene.chain, before, now, &changed).isEmpty());
    // The flag stays false although slots were rebuilt and moved, so it must not be read as
    // "restore altered the chain".
    EXPECT_FALSE (changed);

    const auto infos = scene.chain.slotInfos();
    ASSERT_EQ (infos.size(), 4u);
    EXPECT_EQ (infos[0].instanceId, scene.first);
    EXPECT_NE (infos[1].instanceId, scene.second);
    EXPECT_EQ (infos[2].instanceId, scene.gain);
    EXPECT_TRUE (infos[3].placeholder);
    EXPECT_TRUE (infos[3].held);
    EXPECT_EQ (infos[3].status, "not installed");
    EXPECT_EQ (juce::JSON::toString (infos[3].heldSlotJson), juce::JSON::toString (held));
    EXPECT_NE (infos[3].instanceId, before.slots[3].instanceId);
    EXPECT_TRUE (test::sameAudio (scene.render(), audioBefore));
}

TEST (ChainSnapshot, ASlotTheGateHoldsBackComesBackHeldWithItsSavedState)
{
    SnapshotScene scene;
    const auto before = ChainSnapshot::capture (scene.chain, nullptr);
    scene.chain.unloadSlot (0);
    const auto now = ChainSnapshot::capture (scene.chain, &before);

    // The gate refuses a plug-in by returning a reason, and an empty text lets it load. It is set
    // only now, so it affects the restore and not the building of the scene. Slot 1 is an FxState
    // too, but it is still loaded and keeps its instance, so only slot 0 is reported.
    scene.chain.setLoadGate ([] (const juce::PluginDescription& d) { return d.name == "FxState" ? "it crashed the host before" : ""; });
    const auto errors = ChainSnapshot::restore (scene.chain, before, now, nullptr);
    EXPECT_EQ (errors, juce::StringArray ({ "slot 0 (FxState): it crashed the host before" }));

    const auto infos = scene.chain.slotInfos();
    ASSERT_EQ (infos.size(), 3u);
    EXPECT_TRUE (infos[0].placeholder);
    EXPECT_TRUE (infos[0].held);
    // The refused slot carries its saved state in its held JSON, so nothing is lost while the
    // plug-in is kept out.
    EXPECT_EQ (infos[0].heldSlotJson["state_b64"].toString(), before.slots[0].stateBlock->toBase64Encoding());
    EXPECT_EQ (infos[1].instanceId, scene.second);
}

// Both snapshots have no slots, which leaves only the output settings to apply: a pan of 3 ends at
// the limit of 1, and 7.5 dB arrives as it was saved.
TEST (ChainSnapshot, ARestoredPanIsClampedAndTheGainKeptAsSaved)
{
    test::RackStateScene scene;
    ChainSnapshot wide;
    wide.pan = 3.0f;
    wide.outputGainDb = 7.5f;
    ChainSnapshot::restore (scene.chain, wide, ChainSnapshot::capture (scene.chain, nullptr), nullptr);
    EXPECT_EQ (scene.chain.getOutputPan(), 1.0f);
    EXPECT_EQ (scene.chain.getOutputGainDb(), 7.5f);
}
} // namespace morlex
