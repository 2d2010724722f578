/*
 * Checks how a snapshot of a rack is captured, written as JSON and compared with the live chain. A
 * capture can be given the previous snapshot, from which it takes over the blocks of slots that
 * have not changed. The same chain can later be held against a snapshot to learn whether it still
 * describes it.
 */
#include "rack/ChainSnapshot.h"

#include "RackStateScene.h"

namespace morlex
{
using test::StateFixtureCalls;

namespace
{
// Members are initialised in the order they are declared, so the two state fixtures become slots 0
// and 1 and the gain slot 2. The tests rely on these positions.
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
    scene.chain.outputGainDb = -3.0f;

    const auto before = ChainSnapshot::capture (scene.chain, nullptr);
    ASSERT_EQ (before.slots.size(), 3u);
    EXPECT_GT (before.slots[0].stateBlock->getSize(), 1024u * 1024u);
    EXPECT_EQ (before.slots[0].presetName, "Warm");
    EXPECT_TRUE (before.slots[2].bypassed);
    EXPECT_EQ (before.outputGainDb, -3.0f);

    scene.parameter (1, "Gain").setValueNotifyingHost (0.2f);
    // Reset after the edit, so the count covers the second capture alone.
    StateFixtureCalls::reset();
    const auto after = ChainSnapshot::capture (scene.chain, &before);
    EXPECT_EQ (StateFixtureCalls::gets(), 2);
    for (const size_t kept : { 0u, 2u })
    {
        SCOPED_TRACE ((int) kept);
        // These are pointers, so equality means the very same block is shared and not merely an
        // equal copy.
        EXPECT_EQ (after.slots[kept].stateBlock, before.slots[kept].stateBlock);
        EXPECT_EQ (after.slots[kept].exactValues, before.slots[kept].exactValues);
    }
    EXPECT_NE (after.slots[1].stateBlock, before.slots[1].stateBlock);
    EXPECT_NE (after.slots[1].exactValues, before.slots[1].exactValues);
}

TEST (ChainSnapshot, TheDocumentVersionFollowsTheSlotCount)
{
    for (const auto& [count, version] : { std::pair { 8, 1 }, std::pair { 9, 2 } })
    {
        SCOPED_TRACE (count);
        ChainSnapshot snapshot;
        for (int i = 0; i < count; ++i)
        {
            ChainSnapshot::Slot record;
            // Held JSON stands in for a plug-in, so nine slots need no loading. Eight slots still
            // give version 1; the ninth moves the document to version 2.
            record.heldSlotJson = juce::var (i);
            snapshot.slots.push_back (record);
        }
        const auto document = snapshot.toJson ("session");
        EXPECT_EQ (document.getDynamicObject()->getProperties().getName (0).toString(), "version");
        EXPECT_EQ ((int) document["version"], version);
        EXPECT_EQ (document["slots"].size(), count);
    }
}

TEST (ChainSnapshot, ASnapshotIsCurrentUntilAnythingItDescribesMoves)
{
    SnapshotScene scene;
    const std::pair<const char*, std::function<void (RackChain&)>> edits[] = {
        { "a parameter", [] (RackChain& c) { c.processorAt (2)->getParameters()[0]->setValueNotifyingHost (0.1f); } },
        { "a preset name", [] (RackChain& c) { c.setPresetName (1, "Other"); } },
        { "a bypass", [] (RackChain& c) { c.setBypass (0, true); } },
        { "the gain", [] (RackChain& c) { c.outputGainDb = 2.0f; } },
        { "the pan", [] (RackChain& c) { c.outputPan = -0.5f; } },
    };

    // The edits pile up on one chain, so each round captures afresh and only its own edit can make
    // the snapshot outdated. An edit must therefore set a value the chain does not have yet.
    for (const auto& [name, edit] : edits)
    {
        SCOPED_TRACE (name);
        const auto snapshot = ChainSnapshot::capture (scene.chain, nullptr);
        EXPECT_TRUE (snapshot.isCurrent (scene.chain));
        edit (scene.chain);
        EXPECT_FALSE (snapshot.isCurrent (scene.chain));
    }
}
} // namespace morlex
