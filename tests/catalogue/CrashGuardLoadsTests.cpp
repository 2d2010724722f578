/*
 * Takes a guard through the life of a plug-in load (beginLoad, markCreated, endLoad, then ticks)
 * and reads back the JSON files it leaves in the data folder. Nothing waits for real time: a test
 * moves clock.ms or hands a later time straight to tick(), so limits such as 30 seconds are
 * checked to the millisecond. The files are the state that the steps share: the loading file holds
 * loads still under watch, while suspects, crash history and session files outlive them. The last
 * test needs no files and compares the texts made from a suspect entry.
 */
#include "support/CrashGuardTestSupport.h"

namespace morlex
{
using namespace test;
using CrashGuardLoads = GuardTest;

namespace
{
// These bundles need not exist: the tests pass the descriptions to the guard, which records the
// identifier and name, and load no plug-in.
const auto pluginA = describe ("/plugins/A.vst3", "A");
const auto pluginB = describe ("/plugins/B.vst3", "B");
} // namespace

TEST_F (CrashGuardLoads, ALoadIsOnDiskFromItsBeginningAndMarkedSetUpAtItsEnd)
{
    const auto token = guard.beginLoad (pluginA);
    const auto file = guard.loadingFile();
    EXPECT_EQ (loadsInFile (file), juce::StringArray ({ "/plugins/A.vst3:begun" }));
    const auto load = CrashGuard::readLoads (CrashGuard::readJsonObject (file))[0];
    EXPECT_EQ (load["name"].toString(), "A");
    // The time survives the trip through text to the millisecond. The clock starts at a value
    // ending in 999, so a text that dropped the fraction would fail here.
    EXPECT_EQ (CrashTime::fromText (load["at"].toString()), clock.ms);
    EXPECT_EQ (load["token"].toString(), token);

    guard.markCreated();
    EXPECT_EQ (loadsInFile (file), juce::StringArray ({ "/plugins/A.vst3:begun" })) << "markCreated writes nothing";
    // A token that belongs to no load changes nothing; the load under way stays begun until its
    // own token is given.
    guard.endLoad ("no such token");
    EXPECT_EQ (loadsInFile (file), juce::StringArray ({ "/plugins/A.vst3:begun" }));
    guard.endLoad (token);
    EXPECT_EQ (loadsInFile (file), juce::StringArray ({ "/plugins/A.vst3:up" }));
}

// A set-up load is marked survived from 30 s on. It leaves the file at 30 s or later once 10 s of
// audio have played, or at once if there is no play clock, and at 120 s in any case.
TEST_F (CrashGuardLoads, ASetUpLoadSurvivesAt30SecondsAndLeavesAfterAudioOrTwoMinutes)
{
    struct Tick
    {
        juce::int64 msAfterSetUp;
        // Seconds on the play clock; a negative value means that there is none.
        double played;
    };
    struct Case
    {
        const char* name;
        std::vector<Tick> ticks;
        const char* expected; // "up", "survived" or "gone"
    };
    // Audio is the difference from the first tick that knew the play clock. From 5.0 to 15.0 is 10
    // s, so the load goes at 30 s; from 5.0 to 14.9 is 9.9 s, so it stays. From 20.0 to 25.0 is 5
    // s although the clock reads 25. Where the clock appears late, 3.0 is the start and 13.0
    // completes the 10 s.
    const Case cases[] = {
        { "no audio, 29,999 ms", { { 0, 0.0 }, { 29'999, 0.0 } }, "up" },
        { "no audio, 30,000 ms", { { 0, 0.0 }, { 30'000, 0.0 } }, "survived" },
        { "no audio, 119,999 ms", { { 0, 0.0 }, { 119'999, 0.0 } }, "survived" },
        { "no audio, 120,000 ms", { { 0, 0.0 }, { 120'000, 0.0 } }, "gone" },
        { "playing, 10 s of audio at 30 s", { { 0, 5.0 }, { 30'000, 15.0 } }, "gone" },
        { "playing, 9.9 s of audio at 30 s", { { 0, 5.0 }, { 30'000, 14.9 } }, "survived" },
        { "lots of audio before 30 s", { { 0, 5.0 }, { 29'999, 50.0 } }, "up" },
        { "the audio is counted from the first tick after set-up", { { 10'000, 20.0 }, { 30'000, 25.0 } }, "survived" },
        { "no play clock", { { 30'000, -1.0 } }, "gone" },
        { "a play clock known only later", { { 0, -1.0 }, { 1'000, 3.0 }, { 30'000, 13.0 } }, "gone" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new scene per case keeps the loads and the audio starting point of one case out of the
        // next. Its three names hide the fixture's members inside this loop.
        GuardScene scene;
        auto& [data, clock, guard] = scene;
        const auto token = guard.beginLoad (pluginA);
        guard.markCreated();
        clock.ms += 5'000; // set-up time counts from endLoad, not from beginLoad
        // The tick times are offsets from here. Counted from beginLoad, the 29,999 ms case would
        // already be at 34,999 ms and read as survived.
        const auto setUpAt = clock.ms;
        guard.endLoad (token);
        for (const auto& tick : c.ticks)
            guard.tick (setUpAt + tick.msAfterSetUp, tick.played);

        const auto loads = loadsInFile (guard.loadingFile());
        const juce::String state = loads.isEmpty() ? "gone" : loads[0].endsWith (":survived") ? "survived" : "up";
        EXPECT_EQ (state, c.expected);
        if (state == "gone")
        {
            // This was the only load, so the file goes with it.
            EXPECT_FALSE (guard.loadingFile().exists());
        }
    }
}

// A load that lasts removes its plug-in from the crash history, provided markCreated was called
// for it. markCreated takes no token, so the order of calls ties it to a load: A is finished
// before B begins, and B gets none.
TEST_F (CrashGuardLoads, ALastingLoadClearsTheHistoryOnlyWhenItsCreationCallReturned)
{
    guard.writeCrashHistory ({ { "/plugins/A.vst3", entry (2, clock.ms) }, { "/plugins/B.vst3", entry (1, clock.ms) },
                               { "/plugins/C.vst3", entry (1, clock.ms) } });
    guard.writeSuspects ({ { "/plugins/A.vst3", entry (1, clock.ms) } });

    const auto a = guard.beginLoad (pluginA);
    guard.markCreated(); // returned, with or without an instance
    guard.endLoad (a);
    const auto b = guard.beginLoad (pluginB); // its creation call threw: no markCreated
    guard.endLoad (b);

    // One tick is enough for both loads: 120,000 ms after set-up they leave without any audio. C
    // was not loaded, so its history stays.
    guard.tick (clock.ms + 120'000, 0.0);
    const auto history = guard.readCrashHistory();
    EXPECT_EQ (history.count ("/plugins/A.vst3"), 0u);
    EXPECT_EQ (history.count ("/plugins/B.vst3"), 1u);
    EXPECT_EQ (history.count ("/plugins/C.vst3"), 1u);
    EXPECT_TRUE (guard.findSuspect ("/plugins/A.vst3").has_value()) << "surviving never removes a suspect";
    EXPECT_FALSE (guard.loadingFile().exists());
}

TEST_F (CrashGuardLoads, ABeginLoadThatCannotBeWrittenLeavesNoRecordBehind)
{
    // A plain file with the folder's name keeps the loading folder from being created, so
    // beginLoad fails and returns an empty token.
    const auto blocker = (data / "loading");
    ASSERT_TRUE (blocker.replaceWithText ("a file where the folder should be"));

    EXPECT_TRUE (guard.beginLoad (pluginA).isEmpty());

    ASSERT_TRUE (blocker.deleteFile());
    EXPECT_TRUE (guard.beginLoad (pluginB).isNotEmpty());
    // A is absent: the failed load was not kept in memory to be written along with the next one.
    EXPECT_EQ (loadsInFile (guard.loadingFile()), juce::StringArray ({ "/plugins/B.vst3:begun" }));
}

// Forgiveness waits for the load to finish and then for 30 s more. With endLoad at 45,000 ms, the
// suspect is still there at 74,999 ms (29,999 ms after set-up) and gone at 75,000 ms. B and C show
// that other plug-ins keep their entries.
TEST_F (CrashGuardLoads, AForgivenSuspectGoesThirtySecondsAfterItsLoadWasSetUp)
{
    guard.writeSuspects ({ { "/plugins/A.vst3", entry (3, clock.ms) }, { "/plugins/B.vst3", entry (1, clock.ms) } });
    guard.writeCrashHistory ({ { "/plugins/A.vst3", entry (1, clock.ms) }, { "/plugins/C.vst3", entry (1, clock.ms) } });
    const auto start = clock.ms;

    guard.forgiveLater ("/plugins/A.vst3");
    const auto token = guard.beginLoad (describe ("/plugins/A.vst3", "A"));
    guard.markCreated();
    guard.tick (start + 40'000, -1.0);
    EXPECT_TRUE (guard.findSuspect ("/plugins/A.vst3").has_value()) << "waits while the load is unfinished";

    clock.ms = start + 45'000;
    guard.endLoad (token);
    guard.tick (start + 74'999, -1.0);
    EXPECT_TRUE (guard.findSuspect ("/plugins/A.vst3").has_value()) << "the set-up restarts the 30 s";

    guard.tick (start + 75'000, -1.0);
    EXPECT_FALSE (guard.findSuspect ("/plugins/A.vst3").has_value());
    EXPECT_TRUE (guard.findSuspect ("/plugins/B.vst3").has_value());
    const auto history = guard.readCrashHistory();
    EXPECT_EQ (history.count ("/plugins/A.vst3"), 0u);
    EXPECT_EQ (history.count ("/plugins/C.vst3"), 1u);
}

// The result says whether a restore must hold the plug-in back, which is true for definite
// suspects too. The entry changes only if it is restore-only and has no session yet: R is bound,
// while D stays unbound and X keeps its session.
TEST_F (CrashGuardLoads, ARestoreBindsAnUnboundRestoreOnlySuspectToThisSession)
{
    guard.writeSuspects ({ { "/plugins/R.vst3", entry (1, clock.ms, true) },
                           { "/plugins/D.vst3", entry (2, clock.ms, false) },
                           { "/plugins/X.vst3", entry (1, clock.ms, true, "other-session") } });

    EXPECT_FALSE (guard.claimRestoreSuspect ("/plugins/none.vst3"));
    EXPECT_FALSE (guard.claimRestoreSuspect ("/plugins/r.vst3")) << "identifiers are case-sensitive";
    EXPECT_TRUE (guard.claimRestoreSuspect ("/plugins/D.vst3"));
    EXPECT_TRUE (guard.claimRestoreSuspect ("/plugins/X.vst3"));
    EXPECT_TRUE (guard.claimRestoreSuspect ("/plugins/R.vst3"));
    EXPECT_TRUE (guard.claimRestoreSuspect ("/plugins/R.vst3")) << "held back again by later restores";

    const auto suspects = guard.readSuspects();
    EXPECT_EQ (suspects.at ("/plugins/R.vst3").session, CrashGuard::sessionId());
    EXPECT_EQ (suspects.at ("/plugins/D.vst3").session, "");
    EXPECT_EQ (suspects.at ("/plugins/X.vst3").session, "other-session");
    const auto sessionFile = (data / ("sessions/" + CrashGuard::sessionId() + ".json"));
    ASSERT_TRUE (sessionFile.existsAsFile());

    // The heartbeat keeps the bound session's file fresh, at most once a minute.
    const auto renewed = [&] { return sessionFile.getLastModificationTime().toMilliseconds() / 1000; };
    // tick() goes by the time it is given, as clock.ms stands still here. Renewed at 600 s, the
    // file is left alone at 659 s (59 s later) and renewed again at 660 s. Whole seconds are
    // compared because file times may hold no more.
    guard.tick (clock.ms + 600'000, 0.0);
    EXPECT_EQ (renewed(), (clock.ms + 600'000) / 1000);
    guard.tick (clock.ms + 659'000, 0.0);
    EXPECT_EQ (renewed(), (clock.ms + 600'000) / 1000);
    guard.tick (clock.ms + 660'000, 0.0);
    EXPECT_EQ (renewed(), (clock.ms + 660'000) / 1000);
}

TEST_F (CrashGuardLoads, FindSuspectReadsTheFileAfreshEachTime)
{
    // Asking before the entry exists matters: an answer remembered from this call would hide what
    // the other guard writes next.
    EXPECT_FALSE (guard.findSuspect ("/plugins/A.vst3").has_value());
    CrashGuard other (data.get()); // as another process would
    other.writeSuspects ({ { "/plugins/A.vst3", entry (4, 0) } });
    const auto found = guard.findSuspect ("/plugins/A.vst3");
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->count, 4);
    EXPECT_EQ (guard.readSuspects().size(), 1u);
}

TEST_F (CrashGuardLoads, VerdictTextsSayWhyAndWhatToDo)
{
    // Months count from 0, so 2 is March. The time is local, and the texts drop the seconds:
    // 14:05:30 becomes 14:05.
    const auto parses = CrashTime::toText (juce::Time (2025, 2, 7, 14, 5, 30, 0, true).toMilliseconds());
    struct Case
    {
        const char* name;
        CrashGuard::SuspectEntry entry;
        const char* notLoaded;
        // Empty where the warning is not checked, as for the restore-only entry.
        juce::String warning;
    };
    const Case cases[] = {
        { "once", { 1, parses, "Stored name", false, {} },
          "not loaded: the host crashed while it was loading or soon after (1 time)",
          "Loaded name was loaded 1 time(s) shortly before the host crashed (last 2025-03-07 14:05); it may be the cause. "
          "Ask the user first, then pass force: true to load it anyway." },
        { "twice, with a time that does not parse", { 2, "yesterday", "Stored name", false, {} },
          "not loaded: the host crashed while it was loading or soon after (2 times)",
          "Loaded name was loaded 2 time(s) shortly before the host crashed (last yesterday); it may be the cause. "
          "Ask the user first, then pass force: true to load it anyway." },
        { "restore-only", { 5, parses, "Stored name", true, "s" },
          "not loaded: the host crashed soon after this and other plugins were loaded; which one caused it is not known",
          {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (CrashGuard::notLoadedText (c.entry), c.notLoaded);
        if (c.warning.isNotEmpty())
        {
            // The warning takes the name from the description being loaded, not the "Stored name"
            // in the entry.
            EXPECT_EQ (CrashGuard::suspectWarning (describe ("/p.vst3", "Loaded name"), c.entry), c.warning);
        }
    }
    EXPECT_EQ (formatCrashTime (parses), "2025-03-07 14:05");
    // Text that does not parse as a time is passed through unchanged, so a damaged record still
    // yields a readable message.
    EXPECT_EQ (formatCrashTime ("2025-xx"), "2025-xx");
    EXPECT_EQ (formatCrashTime (""), "");
}
} // namespace morlex
