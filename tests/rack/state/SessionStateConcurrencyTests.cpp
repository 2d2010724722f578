/*
 * Calls SessionState from a second thread, as a host would, while the test body stands on the
 * message thread. A restore asked for off the message thread stays pending until the test pumps
 * messages, so the tests decide when it is applied. Each test joins its host thread before it
 * reads the plain locals that thread wrote; counters shared while both run are atomic.
 */
#include "SessionScene.h"
#include "rack/state/SlotJson.h"

#include <thread>

namespace morlex
{
using test::SessionScene;

namespace
{
// The smallest state with one slot. It carries no conversation, which the first test relies on.
juce::MemoryBlock stateWith (const char* bundle)
{
    const auto slot = rackSlotToJson (test::RackStateScene::description (bundle));
    return SessionScene::bytesOf (R"({"version": 1, "slots": [)" + juce::JSON::toString (slot, true) + "]}");
}

// The size is tested first so that a last byte exists. A state cut short would lose its zero or
// stop parsing as an object.
bool endsInOneZeroAfterJson (const juce::MemoryBlock& bytes)
{
    return bytes.getSize() > 1 && bytes[bytes.getSize() - 1] == 0
           && juce::JSON::parse (SessionScene::text (bytes)).isObject();
}
} // namespace

TEST (SessionStateConcurrency, TwoRestoresFromAHostThreadApplyOnlyTheNewestAndHandItBackAtOnce)
{
    SessionScene scene;
    const auto first = stateWith (fixtures::kFxLatency);
    const auto second = stateWith (fixtures::kFxGain);

    juce::MemoryBlock handedBack;
    std::thread host ([&]
    {
        scene.restore (first, true);
        scene.restore (second, false);
        scene.state->getState (handedBack);
    });
    host.join();

    EXPECT_EQ (handedBack, second);
    EXPECT_EQ (scene.state->restoreStatus(), SessionState::pending);
    EXPECT_EQ (scene.state->restoreStatusText(), "restoring the project...");
    EXPECT_EQ (juce::JSON::toString (scene.state->restoreStatusJson(), true), R"({"status": "pending", "errors": []})");
    EXPECT_EQ (scene.state->baselineSnapshot(), nullptr);

    // A conversation that changes meanwhile is held, but the host's bytes stay as given.
    EXPECT_FALSE (scene.state->setConversation (juce::var ("typed while restoring")));
    std::thread ([&] { scene.state->getState (handedBack); }).join();
    EXPECT_EQ (handedBack, second);

    // join() dispatches no messages, so nothing could be applied before this point. The further 50
    // ms give the superseded restore time to show itself, which would raise restoredCount to 2.
    ASSERT_TRUE (test::pumpUntil ([&] { return scene.state->restoreStatus() != SessionState::pending; }, 5000));
    test::pumpMessages (50);
    EXPECT_EQ (scene.restoredCount, 1);
    // The safe mode hook hears of both requests in order, although only the second state is
    // applied.
    EXPECT_EQ (scene.safeModeCalls, juce::Array<bool> ({ true, false }));
    ASSERT_EQ (scene.chain.size(), 1);
    EXPECT_EQ (scene.chain.slotInfos()[0].description.name, "FxGain");
    EXPECT_TRUE (scene.restoredConversation.isVoid()); // the restored state had none
    EXPECT_FALSE (SessionScene::text (scene.saved()).contains ("typed while restoring"));
}

TEST (SessionStateConcurrency, AHostThreadAlwaysGetsAWholeStateWhileTheRackIsSavedAgain)
{
    SessionScene scene;
    scene.add (fixtures::kFxGain);
    scene.state->rebuild (nullptr);

    std::atomic<bool> done { false };
    std::atomic<int> broken { 0 }, reads { 0 };
    std::thread host ([&]
    {
        juce::MemoryBlock bytes;
        // The floor of 20 reads covers a host thread that starts late: with done alone it could
        // leave without reading at all.
        while (! done.load() || reads.load() < 20)
        {
            scene.state->getState (bytes);
            if (! endsInOneZeroAfterJson (bytes))
                ++broken;
            ++reads;
        }
    });

    for (int i = 0; i < 60; ++i)
    {
        // The value runs from 0.0 to 0.9 and changes every round (i = 13 gives 0.3), so each
        // rebuild has something new to write.
        scene.parameter (0, "Gain").setValueNotifyingHost ((float) (i % 10) / 10.0f);
        scene.state->rebuild (nullptr);
        scene.state->setConversation (juce::var (i));
    }
    done = true;
    host.join();

    EXPECT_EQ (broken.load(), 0);
    EXPECT_GE (reads.load(), 20);
}

TEST (SessionStateConcurrency, AnInstanceMadeOffTheMessageThreadAnswersWithTheEmptyStateUntilItBuilds)
{
    // SessionScene would build its state in the constructor, on the message thread, so the parts
    // are put together by hand here.
    test::RackStateScene rack;
    UndoHistory history (rack.chain);
    std::unique_ptr<SessionState> state;
    juce::MemoryBlock early;
    std::thread host ([&]
    {
        state = std::make_unique<SessionState> (rack.chain, history, SessionState::Hooks {});
        state->getState (early);
    });
    host.join();

    EXPECT_EQ (early, *SessionState::makeEmptyState());
    // The line break tells the two forms apart: the empty state is written over several lines, a
    // built one on a single line.
    EXPECT_TRUE (SessionScene::text (early).containsChar ('\n'));
    EXPECT_EQ ((int) juce::JSON::parse (SessionScene::text (early))["version"], 1);

    juce::MemoryBlock built;
    // This call is on the message thread, where the state can be built. No hooks were given, so
    // the name "Rack" comes from SessionState itself.
    state->getState (built);
    EXPECT_FALSE (SessionScene::text (built).containsChar ('\n'));
    EXPECT_EQ (juce::JSON::parse (SessionScene::text (built))["instance_name"].toString(), "Rack");
}

TEST (SessionStateLifetime, ARestorePostedBeforeTheInstanceWentFindsNothingToDo)
{
    SessionScene scene;
    const auto bytes = stateWith (fixtures::kFxGain);
    std::thread host ([&] { scene.restore (bytes); });
    host.join();

    // No message has been pumped yet, so the restore is still queued when its instance goes. The
    // chain and the counter belong to the scene and can still be read.
    scene.state.reset();
    test::pumpMessages (100);
    EXPECT_EQ (scene.chain.size(), 0);
    EXPECT_EQ (scene.restoredCount, 0);
}
} // namespace morlex
