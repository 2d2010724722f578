/*
 * Checks the chain as a list of slots: inserting, replacing, moving and unloading them, their ids,
 * the summaries, and the revision and fingerprint that show a change. Most tests use placeholders,
 * which have an id, a name and a status but no plug-in, so no audio has to run. A slot is made by
 * the chain first, which gives it its id, and is then moved into the list by insertSlot,
 * replaceSlots or replaceAll. The chain takes ownership with the move, so an offered slot that is
 * refused is destroyed.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "support/PluginDescriptions.h"

#include <gtest/gtest.h>

#include <memory>

namespace morlex
{
namespace
{
// The description is made from the name alone and no plug-in is loaded. The last argument, false,
// marks the slot as missing rather than held back.
RackChain::SlotPtr placeholder (RackChain& chain, const juce::String& name, const juce::var& json = {})
{
    return chain.makePlaceholder (test::vst3Description (name), json, "missing: " + name, false);
}
} // namespace

TEST (RackChainModel, AFullChainRefusesAnAppendAndDestroysTheOfferedSlotButTakesAReplacement)
{
    RackChain chain (test::formatManager());
    // An id of 0 as the second argument appends; the id of an existing slot replaces that slot.
    for (int i = 0; i < RackChain::maxSlots; ++i)
        ASSERT_TRUE (chain.insertSlot (placeholder (chain, "P" + juce::String (i)), 0));

    // The saved JSON a slot holds is shared: its reference count shows whether the slot still lives.
    juce::var saved (new juce::DynamicObject());
    // A plain pointer to the shared object does not raise its count, so the count read next is the
    // one without any slot.
    auto* object = saved.getDynamicObject();
    const auto countBefore = object->getReferenceCount();
    EXPECT_FALSE (chain.insertSlot (placeholder (chain, "Extra", saved), 0));
    // The refused slot held a second reference to the JSON. The count is back to its old value, so
    // the slot was destroyed and not kept somewhere.
    EXPECT_EQ (object->getReferenceCount(), countBefore);
    EXPECT_EQ (chain.size(), RackChain::maxSlots);

    // A replacement leaves the number of slots as it was, so it is allowed in a full chain. The
    // new slot takes position 5 but keeps its own id, and the old id is no longer found.
    const auto replaced = chain.instanceIdAt (5);
    EXPECT_TRUE (chain.insertSlot (placeholder (chain, "New"), replaced));
    EXPECT_EQ (chain.size(), RackChain::maxSlots);
    EXPECT_EQ (chain.slotInfos()[5].description.name, "New");
    EXPECT_EQ (chain.indexOfInstance (replaced), -1);

    EXPECT_FALSE (chain.insertSlot (placeholder (chain, "Nowhere"), 987654)) << "no slot has that id";
    EXPECT_FALSE (chain.insertSlot (nullptr, 0));
}

TEST (RackChainModel, QueriesAnswerNothingForUnknownIdsAndIndexes)
{
    RackChain chain (test::formatManager());
    ASSERT_TRUE (chain.insertSlot (placeholder (chain, "A"), 0));
    const auto id = chain.instanceIdAt (0);
    EXPECT_NE (id, 0u);

    // Ids start at 1, so 0 can stand for "no slot" in lookups and for "append" in insertSlot.
    EXPECT_EQ (chain.indexOfInstance (0), -1);
    EXPECT_EQ (chain.indexOfInstance (id + 1), -1);
    EXPECT_EQ (chain.indexOfInstance (id), 0);
    // One index lies below the range, one is the first past the end of a chain with one slot, and
    // one is far outside.
    for (const int bad : { -1, 1, 99 })
    {
        SCOPED_TRACE (bad);
        EXPECT_EQ (chain.instanceIdAt (bad), 0u);
        EXPECT_EQ (chain.processorAt (bad), nullptr);
        EXPECT_EQ (chain.valueCacheAt (bad), nullptr);
    }
    EXPECT_EQ (chain.processorAt (0), nullptr) << "a placeholder holds no instance";
    EXPECT_EQ (chain.valueCacheAt (0), nullptr);
}

TEST (RackChainModel, InstanceIdsStartAtOneAndAreNeverReused)
{
    RackChain chain (test::formatManager());
    auto first = placeholder (chain, "A");
    // The id is given when the slot is made, before it is in the chain.
    EXPECT_EQ (first->instanceId, 1u);
    ASSERT_TRUE (chain.insertSlot (std::move (first), 0));
    chain.unloadSlot (0);
    auto second = placeholder (chain, "B");
    // Slot 1 has left and the chain is empty, yet the count goes on. An old id kept by a caller
    // can therefore not find a different slot.
    EXPECT_EQ (second->instanceId, 2u);
}

TEST (RackChainModel, AnEmptyChainHasAFixedRevision)
{
    // Never drawn from addresses or time: chains built alike, one on the stack and one on the heap,
    // agree, and a change to either moves it.
    RackChain first (test::formatManager());
    // One chain on the stack and one on the heap have very different addresses, so a revision
    // drawn from them would differ here.
    auto second = std::make_unique<RackChain> (test::formatManager());
    EXPECT_EQ (first.revision(), second->revision());

    ASSERT_TRUE (first.insertSlot (placeholder (first, "A"), 0));
    EXPECT_NE (first.revision(), second->revision()) << "a slot moves it";
    ASSERT_TRUE (second->insertSlot (placeholder (*second, "A"), 0));
    EXPECT_EQ (first.revision(), second->revision()) << "the same slot in both";
}

TEST (RackChainModel, LabelsAndOutputStageMoveTheRevisionWhileParameterValuesMoveOnlyTheFingerprint)
{
    RackChain chain (test::formatManager());
    test::appendHosted (chain, fixtures::kFxGain);

    // Each case makes one change and says whether the revision must move with it. The fingerprint
    // has to move in all of them.
    struct Case
    {
        const char* what;
        std::function<void()> change;
        bool revisionMoves;
    };
    const Case cases[] = {
        { "preset name", [&] { chain.setPresetName (0, "Warm"); }, true },
        { "preset edited", [&] { chain.setPresetEdited (0, true); }, true },
        { "pan", [&] { chain.setOutputPan (0.25f); }, true },
        { "output gain", [&] { chain.setOutputGainDb (-3.0f); }, true },
        { "rack bypass", [&] { chain.setRackBypassed (true); }, true },
        { "slot bypass", [&] { chain.setBypass (0, true); }, true },
        { "parameter value", [&] { test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (3.0f)); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Both numbers are read again just before each change. The changes pile up on the same
        // chain, so comparing with the first values would let one case hide another.
        const auto revision = chain.revision();
        const auto fingerprint = chain.parameterFingerprint();
        c.change();
        // The comparison is between two bools, so a revision that moves when it should stand still
        // fails as well.
        EXPECT_EQ (chain.revision() != revision, c.revisionMoves);
        EXPECT_NE (chain.parameterFingerprint(), fingerprint);
    }
}

TEST (RackChainModel, MovesAndUnloadsKeepTheOrderAndIgnoreBadIndexes)
{
    RackChain chain (test::formatManager());
    for (const auto* name : { "A", "B", "C", "D" })
        chain.insertSlot (placeholder (chain, name), 0);
    // The names are joined into one string, so the order of the whole chain can be compared at a
    // glance.
    const auto names = [&]
    {
        juce::StringArray result;
        for (const auto& info : chain.slotInfos())
            result.add (info.description.name);
        return result.joinIntoString ("");
    };

    // The target index counts after the slot was taken out: ABCD without A is BCD, and A at index
    // 2 gives BCAD.
    EXPECT_TRUE (chain.moveSlot (0, 2));
    EXPECT_EQ (names(), "BCAD");
    EXPECT_TRUE (chain.moveSlot (3, 0));
    EXPECT_EQ (names(), "DBCA");
    // With four slots the last valid target is 3, so 4 is refused, not trimmed to the end.
    EXPECT_FALSE (chain.moveSlot (0, 4));
    EXPECT_FALSE (chain.moveSlot (-1, 0));
    // unloadSlot returns no result to check here, so the unchanged order below shows that bad
    // indexes were ignored.
    chain.unloadSlot (7);
    chain.unloadSlot (-1);
    EXPECT_EQ (names(), "DBCA");
    chain.unloadSlot (1);
    EXPECT_EQ (names(), "DCA");
}

TEST (RackChainModel, ReplaceSlotsRebuildsTheListOrDoesNothingWhenTheChainChangedMeanwhile)
{
    RackChain chain (test::formatManager());
    for (const auto* name : { "A", "B", "C" })
        chain.insertSlot (placeholder (chain, name), 0);
    const auto ids = chain.instanceIds();

    std::vector<RackChain::SlotEntry> entries;
    // An entry with an id and no slot keeps the slot the chain already has; one with id 0 and a
    // slot brings in a new one. From A, B, C this makes C, N, A, and B is left out because no
    // entry names it.
    entries.push_back ({ ids[2], nullptr });
    entries.push_back ({ 0, placeholder (chain, "N") });
    entries.push_back ({ ids[0], nullptr });
    chain.replaceSlots (std::move (entries));
    const auto after = chain.instanceIds();
    ASSERT_EQ (after.size(), 3u);
    EXPECT_EQ (after[0], ids[2]);
    EXPECT_EQ (after[2], ids[0]);
    EXPECT_EQ (chain.slotInfos()[1].description.name, "N");
    EXPECT_EQ (chain.indexOfInstance (ids[1]), -1) << "a slot not taken over is retired";

    // An entry that keeps a slot the chain no longer holds makes the whole rebuild stand down.
    juce::var saved (new juce::DynamicObject());
    const auto countBefore = saved.getDynamicObject()->getReferenceCount();
    std::vector<RackChain::SlotEntry> stale;
    // B was retired by the first rebuild, so this id is unknown now. The second entry would be
    // valid by itself, but the list is taken as a whole or not at all.
    stale.push_back ({ ids[1], nullptr });
    stale.push_back ({ 0, placeholder (chain, "Lost", saved) });
    chain.replaceSlots (std::move (stale));
    EXPECT_EQ (chain.instanceIds(), after);
    EXPECT_EQ (saved.getDynamicObject()->getReferenceCount(), countBefore) << "unused new slots are destroyed";
}

TEST (RackChainModel, ReplaceAllKeepsAtMostSixteenSlotsAndDropsEmptyEntries)
{
    RackChain chain (test::formatManager());
    chain.insertSlot (placeholder (chain, "Old"), 0);
    std::vector<RackChain::SlotPtr> next;
    // The null entry must not use up a place. If it did, the last slot kept would be S14; as it is
    // dropped first, S0 to S15 stay and S16 and S17 are destroyed.
    next.push_back (nullptr);
    for (int i = 0; i < 18; ++i)
        next.push_back (placeholder (chain, "S" + juce::String (i)));
    chain.replaceAll (std::move (next));
    const auto infos = chain.slotInfos();
    ASSERT_EQ (infos.size(), 16u);
    EXPECT_EQ (infos.front().description.name, "S0");
    EXPECT_EQ (infos.back().description.name, "S15");
}

TEST (RackChainModel, SummariesCarryPlaceholderAndDryTexts)
{
    RackChain chain (test::formatManager());
    // The last argument, true, marks the slot as held back. The summary then shows this flag and
    // the status text given here.
    chain.insertSlot (chain.makePlaceholder (test::vst3Description ("Held"), {}, "held back: it crashed the host", true), 0);
    chain.insertSlot (placeholder (chain, "Gone"), 0);
    test::appendHosted (chain, fixtures::kFxThrowPrepare);

    const auto infos = chain.slotInfos();
    ASSERT_EQ (infos.size(), 3u);
    EXPECT_TRUE (infos[0].placeholder);
    EXPECT_TRUE (infos[0].held);
    EXPECT_EQ (infos[0].status, "held back: it crashed the host");
    EXPECT_TRUE (infos[1].placeholder);
    EXPECT_FALSE (infos[1].held);
    // This slot does hold an instance, so it is no placeholder although it passes audio dry. Its
    // text comes from the failed preparation, not from a caller.
    EXPECT_FALSE (infos[2].placeholder);
    EXPECT_EQ (infos[2].status, "passes audio through dry: plugin threw while it was prepared: fixture refuses to prepare");
}

TEST (RackChainModel, LayoutProblemsNameTheChannelsAndTheLayout)
{
    struct Case
    {
        RackChain::SlotLayout layout;
        const char* expected;
    };
    // An empty text means that the rack can run the layout. Mono is accepted in a two-channel
    // rack, while a main bus without inputs or without outputs is not. The limit applies to the
    // totals: 31 channels pass and 32 do not, even with a stereo main bus.
    const Case cases[] = {
        { { 2, 2, 2, 2 }, "" },
        { { 1, 1, 1, 1 }, "" },
        { { 2, 2, 31, 2 }, "" },
        { { 0, 2, 0, 2 }, "plugin cannot be configured for 2-channel audio (ended up with main 0 in / 2 out, total 0 in / 2 out)" },
        { { 2, 0, 2, 0 }, "plugin cannot be configured for 2-channel audio (ended up with main 2 in / 0 out, total 2 in / 0 out)" },
        { { 2, 2, 2, 32 }, "plugin needs 32 channels to render, more than the 31 this rack hosts (main 2 in / 2 out, total 2 in / 32 out)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.layout.text());
        EXPECT_EQ (RackChain::layoutProblem (c.layout, 2), juce::String (c.expected));
    }
}
} // namespace morlex
