/*
 * Drives racks through the message loop and checks the work their timer does between audio blocks,
 * such as passing a new latency to the host, resting the meters or bypassing a faulty slot. The
 * test thread calls processBlock itself and also pumps the messages, so a block and a timer tick
 * cannot overlap here. Where something must happen, a test pumps until it does or a time limit
 * ends; where something must not happen, it pumps for a fixed time and looks afterwards.
 */
#include "support/ChainTestSupport.h"
#include "ProcessorScene.h"
#include "FixturePaths.h"
#include "support/HostedPlugins.h"
#include "support/ThrowingFixture.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// The block has the 256 samples the tests pass to prepareToPlay, so the rack must be prepared
// before this is called. Silence is enough, because callers look at the rack's state and not at
// the sound.
void processOneBlock (RackProcessor& rack)
{
    juce::AudioBuffer<float> block (2, 256);
    // A new AudioBuffer does not clear its samples, and leftover values could themselves be
    // invalid audio.
    block.clear();
    juce::MidiBuffer midi;
    rack.processBlock (block, midi);
}

/** The texts of the chat's rack lines, oldest first. */
juce::StringArray chatNotes (RackProcessor& rack)
{
    juce::StringArray notes;
    // getArray gives null for anything but an array, so a chat without messages yields an empty
    // list. The chat itself must exist.
    if (auto* messages = rack.getChat()->state()["messages"].getArray())
        for (const auto& message : *messages)
            if (message["role"] == "tool")
                notes.add (message["text"].toString());
    return notes;
}
} // namespace

TEST (RackProcessorTimer, ATrimIsDroppedOnceTheRackChangesAndKeptWhileItDoesNot)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (48000.0, 256);
    auto& trim = rack->getOutputTrim();
    // The trim is tied to the revision the rack has at this moment; as long as that stays the
    // same, the 3 dB must survive the ticks pumped below.
    trim.set (3.0f, false, rack->getTools().getRevision());

    test::pumpMessages (600);
    EXPECT_EQ (trim.gainDb.load(), 3.0f);

    rack->getTools().noteChainChanged();
    EXPECT_TRUE (test::pumpUntil ([&] { return trim.gainDb.load() == 0.0f; }, 2000));
    EXPECT_FALSE (trim.active);
}

TEST (RackProcessorTimer, TheHostLearnsANewChainLatencyAndTheChatGetsOneNoteAMinuteDuringPlayback)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (48000.0, 256);
    processOneBlock (*rack); // without a play head the block counts as playing
    // Lets the timer run on the empty rack first, so the plug-in's 100 samples arrive as a change
    // and not as the starting value.
    test::pumpMessages (300);

    test::appendHosted (rack->getChain(), fixtures::kFxLatency);
    EXPECT_TRUE (test::pumpUntil ([&] { return rack->getLatencySamples() == 100; }, 2000));
    EXPECT_EQ (rack->getMeters().getLatencySamples(), 100);
    ASSERT_NE (rack->getChat(), nullptr);
    EXPECT_EQ (chatNotes (*rack), juce::StringArray { "Latency changed - stop and start playback to realign." });

    // A second change within the minute is reported to the host but not noted again.
    rack->getChain().unloadSlot (0);
    EXPECT_TRUE (test::pumpUntil ([&] { return rack->getLatencySamples() == 0; }, 2000));
    // The host may hear of the latency before a note would be added, so a second note gets time to
    // show up before the count.
    test::pumpMessages (300);
    EXPECT_EQ (chatNotes (*rack).size(), 1);
    rack->releaseResources();
}

TEST (RackProcessorTimer, ALatencyChangeWhileStoppedOrOfflineAddsNoNote)
{
    // The first round never plays a block, so the rack counts as stopped; the second plays one,
    // but offline. Each round has a new scene, so no playback carries over.
    for (const bool offline : { false, true })
    {
        SCOPED_TRACE (offline ? "offline render" : "stopped");
        test::ProcessorScene scene;
        auto rack = scene.make();
        rack->prepareToPlay (48000.0, 256);
        if (offline)
        {
            rack->setNonRealtime (true);
            processOneBlock (*rack); // playing, but rendering offline
        }
        test::pumpMessages (300);

        test::appendHosted (rack->getChain(), fixtures::kFxLatency);
        EXPECT_TRUE (test::pumpUntil ([&] { return rack->getLatencySamples() == 100; }, 2000));
        test::pumpMessages (300);
        EXPECT_TRUE (chatNotes (*rack).isEmpty());
        rack->releaseResources();
    }
}

TEST (RackProcessorTimer, TheMetersRunOnlyWhileTheRackIsInUse)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    EXPECT_TRUE (test::pumpUntil ([&] { return ! rack->getMeters().isActive(); }, 2000));

    // A tool call from the chat counts as use. The meters must run as soon as the call returns,
    // hence no pumping before the first check, and must still run 600 ms later.
    rack->handleChatToolCall ("chain_state", {}, [] (const juce::var&) {}, [] { return true; });
    EXPECT_TRUE (rack->getMeters().isActive());
    test::pumpMessages (600);
    EXPECT_TRUE (rack->getMeters().isActive());
}

TEST (RackProcessorTimer, ASlotBypassedForInvalidAudioGetsAnActivityLineAndTheHostHearsOfIt)
{
    struct Case
    {
        const char* bundle;
        const char* parameter; // set to make every block go wrong
        float value;
        const char* line;
    };
    // Parameters take values from 0 to 1, so the throw setting is divided by 5 to fit that range.
    const Case cases[] = {
        { fixtures::kFxNaN, "Poison", 0.5f, "bypassed FxNaN: it kept putting out invalid audio" }, // NaN in every block
        { fixtures::kFxThrow, "Throw in", (float) test::ThrowIn::process / 5.0f,
          "bypassed FxThrow: it kept throwing exceptions while it processed audio" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        test::ProcessorScene scene;
        auto rack = scene.make();
        rack->prepareToPlay (48000.0, 256);
        test::appendHosted (rack->getChain(), c.bundle);
        // Made after the plug-in is in the chain, so what the host hears during the append is not
        // counted.
        test::HostNotices notices (*rack);

        test::setParameter (*rack->getChain().processorAt (0), c.parameter, c.value);
        // A single bad block is not enough for a bypass. Each look plays one block, and the
        // messages pumped in between let the timer deal with it, until repeated incidents lead to
        // the activity line.
        const auto bypassed = test::pumpUntil ([&]
        {
            processOneBlock (*rack);
            return rack->activityJson().size() > 0;
        }, 5000);
        ASSERT_TRUE (bypassed);

        const auto line = rack->activityJson()[0];
        EXPECT_EQ (line["tool"].toString(), "bypass");
        EXPECT_EQ (line["label"].toString(), c.line);
        EXPECT_EQ (line["slot"], juce::var (0));
        EXPECT_EQ (rack->getTools().getRevision(), 2);
        EXPECT_GE (notices.stateChanges, 1);
        EXPECT_TRUE (rack->getChain().slotInfos()[0].bypassed);
        rack->releaseResources();
    }
}

TEST (RackProcessorTimer, AnEditByHandInAPlugInsWindowIsReportedOnce)
{
    test::ProcessorScene scene;
    auto rack = scene.make();
    rack->prepareToPlay (48000.0, 256);
    test::appendHosted (rack->getChain(), fixtures::kFxGain);
    test::HostNotices notices (*rack);
    test::pumpMessages (1200); // what the rack changes itself while loading is not an edit by hand

    // The plug-in's own window reports a drag of its gain knob as a gesture.
    auto* gain = rack->getChain().processorAt (0)->getParameters()[0];
    gain->beginChangeGesture();
    gain->setValueNotifyingHost (test::fixtureGain (-3.0f));
    gain->endChangeGesture();
    processOneBlock (*rack);

    ASSERT_TRUE (test::pumpUntil ([&] { return rack->activityJson().size() > 0; }, 2000));
    // Further ticks must not report the same gesture again; a second line would appear in this
    // time and break the count of one.
    test::pumpMessages (700);
    const auto activity = rack->activityJson();
    ASSERT_EQ (activity.size(), 1);
    EXPECT_EQ (activity[0]["label"].toString(), "changed by hand: FxGain");
    EXPECT_EQ (activity[0]["source"].toString(), "user");
    EXPECT_EQ (rack->getTools().getRevision(), 2);
    EXPECT_TRUE (rack->getChain().slotInfos()[0].presetEdited);
    EXPECT_GE (notices.stateChanges, 1);
    rack->releaseResources();
}
} // namespace morlex
