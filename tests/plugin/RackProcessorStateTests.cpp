#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "ProcessorScene.h"
#include "rack/state/ProjectState.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
juce::MemoryBlock stateOf (RackProcessor& rack)
{
    juce::MemoryBlock state;
    rack.getStateInformation (state);
    return state;
}

juce::String textOf (const juce::MemoryBlock& state)
{
    return juce::String::fromUTF8 ((const char*) state.getData(), (int) strnlen ((const char*) state.getData(), state.getSize()));
}

void restore (RackProcessor& rack, const juce::MemoryBlock& state)
{
    rack.setStateInformation (state.getData(), (int) state.getSize());
    stateOf (rack); // on the message thread this applies the waiting restore
}
} // namespace

TEST (RackProcessorState, HostNotificationsAreCoalescedToOneEvery500Milliseconds)
{
    test::ProcessorScene scene;
    test::ManualClock clock;
    auto rack = scene.make (clock.clock());
    test::HostNotices notices (*rack);
    const auto& hooks = rack->getBridge().hooks();

    hooks.setRackName ("One");
    EXPECT_EQ (notices.stateChanges, 1);

    // Three changes 100 ms apart: the host hears of them once, from the timer, when the 500 ms are up.
    for (const auto* name : { "Two", "Three", "Four" })
    {
        clock.ms += 100;
        hooks.setRackName (name);
    }
    EXPECT_EQ (notices.stateChanges, 1);
    clock.ms += 199;
    test::pumpMessages (600); // timer ticks at 499 ms
    EXPECT_EQ (notices.stateChanges, 1);
    clock.ms += 1;
    EXPECT_TRUE (test::pumpUntil ([&] { return notices.stateChanges == 2; }, 5000));
    test::pumpMessages (600);
    EXPECT_EQ (notices.stateChanges, 2);

    // Once 500 ms have passed a change goes at once; one undone before the timer sends it never goes.
    clock.ms += 500;
    hooks.setRackName ("Five");
    EXPECT_EQ (notices.stateChanges, 3);
    clock.ms += 100;
    hooks.setRackName ("Six");
    hooks.setRackName ("Five");
    clock.ms += 1000;
    test::pumpMessages (600);
    EXPECT_EQ (notices.stateChanges, 3);
}

TEST (RackProcessorState, ARestoreEmptiesTheActivityRaisesTheRevisionAndTakesTheName)
{
    test::ProcessorScene scene;
    auto source = scene.make();
    test::appendHosted (source->getChain(), fixtures::kFxGain);
    source->getBridge().hooks().setRackName ("Vocals");
    const auto saved = stateOf (*source);
    ASSERT_TRUE (textOf (saved).contains ("\"instance_name\": \"Vocals\"")) << textOf (saved);

    auto rack = scene.make();
    rack->getTools().noteManualEdit (0);
    ASSERT_EQ (rack->activityJson().size(), 1);
    const auto revision = rack->getTools().getRevision();

    restore (*rack, saved);
    EXPECT_EQ (rack->activityJson().size(), 0);
    EXPECT_EQ (rack->getTools().getRevision(), revision + 1);
    EXPECT_EQ (rack->getRackName(), "Vocals");
    ASSERT_EQ (rack->getChain().size(), 1);
    EXPECT_FALSE (rack->getChain().slotInfos()[0].placeholder);
    EXPECT_EQ (stateOf (*rack), saved);
}

TEST (RackProcessorState, AHostReportedTrackWinsOverTheSavedOneAndTheStateCatchesUp)
{
    test::ProcessorScene scene;
    auto source = scene.make();
    juce::AudioProcessor::TrackProperties saved;
    saved.name = "Saved";
    saved.colour = juce::Colour (0xff112233);
    source->updateTrackProperties (saved);
    // The timer saves the new identity: wait for it rather than for a fixed time.
    const juce::String savedTrack = "\"track\": {\"name\": \"Saved\", \"colour\": \"#112233\"}";
    EXPECT_TRUE (test::pumpUntil ([&] { return textOf (stateOf (*source)).contains (savedTrack); }, 10000));
    const auto savedState = stateOf (*source);
    ASSERT_TRUE (textOf (savedState).contains (savedTrack)) << textOf (savedState);

    // Before the host reports, the saved identity is taken.
    auto fresh = scene.make();
    restore (*fresh, savedState);
    EXPECT_EQ (fresh->trackName(), "Saved");

    auto rack = scene.make();
    juce::AudioProcessor::TrackProperties host;
    host.name = "Lead\tVox";
    host.colour = juce::Colour (0xff445566);
    rack->updateTrackProperties (host);
    restore (*rack, savedState);
    EXPECT_EQ (juce::JSON::toString (rack->identityJson(), true), R"({"name": "Lead Vox", "colour": "#445566"})");
    EXPECT_TRUE (test::pumpUntil ([&] { return textOf (stateOf (*rack)).contains ("#445566"); }, 10000));
}

TEST (RackProcessorState, SafeModeHoldsBackEveryPlugInOfARestoreEvenASuspect)
{
    test::ProcessorScene scene;
    auto source = scene.make();
    test::appendHosted (source->getChain(), fixtures::kFxGain);
    const auto saved = stateOf (*source);
    const auto id = source->getChain().slotInfos()[0].description.fileOrIdentifier;
    {
        CrashGuard writer (scene.data.get());
        CrashGuard::Entries suspects;
        suspects[id].name = "FxGain";
        suspects[id].lastAt = "2026-12-20T10:00:00.000+00:00";
        writer.writeSuspects (suspects);
    }

    struct Case
    {
        const char* name;
        std::optional<juce::String> safeMode;
        bool suspectText;
    };
    const Case cases[] = { { "safe mode", juce::String ("1"), false }, { "normal", std::nullopt, true } };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const test::ScopedEnvironment safe ("MORLEX_SAFE_MODE", row.safeMode);
        auto rack = scene.make();
        restore (*rack, saved);
        ASSERT_EQ (rack->getChain().size(), 1);
        const auto info = rack->getChain().slotInfos()[0];
        EXPECT_TRUE (info.placeholder);
        EXPECT_EQ (info.status, row.suspectText ? CrashGuard::notLoadedText (*rack->getCrashGuard().findSuspect (id))
                                                : juce::String ("not loaded: safe mode"));
        // Safe mode lasts only as long as the restore.
        EXPECT_FALSE (rack->isSafeModeOn());
    }
}
} // namespace morlex

namespace morlex
{
TEST (RackProcessorState, SavingRestoringAndSavingAgainGivesTheSameBytes)
{
    // A conversation of the kind the chat saves, put into a rack's state as the rack puts it.
    const auto withConversation = [] (const juce::MemoryBlock& state)
    {
        const auto text = ProjectState::spliceConversation (
            textOf (state), R"({"version": 1, "messages": [{"role": "user", "text": "make it warmer", "ts": 5}], )"
                            R"("interrupted": false, "truncated": false})");
        return *ProjectState::blockFromText (text);
    };
    struct Row
    {
        const char* what;
        bool plugIn;
        bool conversation;
    };
    const Row rows[] = {
        { "an empty rack", false, false },
        { "a rack with a plug-in", true, false },
        { "a rack whose chat has a message", true, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        test::ProcessorScene scene;
        auto first = scene.make();
        if (row.plugIn)
            test::appendHosted (first->getChain(), fixtures::kFxGain);
        if (row.conversation)
            restore (*first, withConversation (stateOf (*first)));
        // As a host does at each opening, it names the track; the timer runs; the host saves.
        juce::AudioProcessor::TrackProperties track;
        track.name = "Vocals";
        first->updateTrackProperties (track);
        test::pumpMessages (600);
        const auto saved = stateOf (*first);

        // The host reopens the project and saves it unchanged.
        auto second = scene.make();
        restore (*second, saved);
        second->updateTrackProperties (track);
        test::pumpMessages (600);
        // Whatever makes the rack write its state anew (a plug-in that moves a parameter by
        // itself, a host that opens an editor) writes the same bytes for the same rack.
        second->getSession().rebuild (nullptr);
        const auto again = stateOf (*second);
        EXPECT_EQ (textOf (again), textOf (saved));
        EXPECT_EQ (again, saved);
        EXPECT_EQ (textOf (saved).contains ("\"conversation\""), row.conversation) << textOf (saved);
    }
}
} // namespace morlex
