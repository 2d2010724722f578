// End to end: a stand-in host process loads fixture plug-ins under a crash guard and dies;
// a new guard's start-up examination turns what it left into the right verdicts.
#include "support/CrashGuardTestSupport.h"

#include "catalogue/ChildProcessRunner.h"

#include "FixturePaths.h"

#include <csignal>

namespace morlex
{
using namespace test;

namespace
{
/** The helper on the data folder with the given steps, started; killed and reaped at the end. */
std::unique_ptr<ChildProcessRunner> startHelper (const TemporaryFolder& data, const juce::StringArray& steps)
{
    // The program comes first, then the data folder it shares with the test's guard, then the
    // steps.
    juce::StringArray arguments { HALVARDIN_CRASH_GUARD_HELPER, data.get().getFullPathName() };
    arguments.addArray (steps);
    auto helper = std::make_unique<ChildProcessRunner>();
    const auto started = helper->start (arguments, ChildProcessRunner::Output::capture);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns one. The runner is handed back even if the start failed.
    EXPECT_TRUE (started.wasOk()) << started.getErrorMessage();
    return helper;
}

/** Runs the helper to its end and says how it ended. */
ChildProcessRunner::Exit runHelper (const TemporaryFolder& data, const juce::StringArray& steps,
                                    juce::String* output = nullptr)
{
    auto helper = startHelper (data, steps);
    const auto exit = helper->waitForExit (60'000);
    EXPECT_TRUE (exit.has_value()) << "the helper did not end";
    if (output != nullptr)
        *output = helper->capturedOutput();
    // A default Exit stands for a clean end in these tests. A helper that timed out yields it too,
    // but the expectation above has then already failed the test.
    return exit.value_or (ChildProcessRunner::Exit {});
}

// Polls until the text appears, and gives up when the time is over or the helper has ended. The
// helper must still be running at the start: if it is not, the result is false without a look at
// its output.
bool waitForOutput (ChildProcessRunner& helper, const juce::String& text, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs && helper.isRunning(); waited += 10)
    {
        // Serves as the 10 ms pause and also returns early if the helper ends. The output is read
        // afterwards, so text printed just before that end is still found.
        helper.waitForExit (10);
        if (helper.capturedOutput().contains (text))
            return true;
    }
    return false;
}

juce::String load (const char* bundle)
{
    return juce::String ("load:") + bundle;
}

// Counts the .json records alone; a "*.terminated" marker beside them is not included.
int leftoverLoadingFiles (const TemporaryFolder& data)
{
    return (data / "loading").findChildFiles (juce::File::findFiles, false, "*.json").size();
}
} // namespace

// The crash happens inside the load, so the file keeps a load that was begun and not finished.
// Being the only one there, it makes a definite suspect, not a restore-only one.
TEST (CrashGuardProcess, APluginThatCrashesTheHostWhileLoadingIsHeldBackAtTheNextStart)
{
    TemporaryFolder data;
    juce::String output;
    const auto exit = runHelper (data, { load (fixtures::kFxCrashConstruct) }, &output);
    EXPECT_FALSE (exit == ChildProcessRunner::Exit {}) << output;
    EXPECT_FALSE (output.contains ("loaded")) << output;
    ASSERT_EQ (leftoverLoadingFiles (data), 1) << "the dead process's records stay behind";

    CrashGuard guard (data.get());
    EXPECT_EQ (guard.examinePreviousSessions(), 1);
    const auto suspect = guard.findSuspect (fixtures::kFxCrashConstruct);
    ASSERT_TRUE (suspect.has_value());
    EXPECT_FALSE (suspect->restoreOnly);
    EXPECT_EQ (suspect->name, "FxCrashConstruct");
    EXPECT_TRUE (guard.claimRestoreSuspect (fixtures::kFxCrashConstruct));
    EXPECT_EQ (CrashGuard::notLoadedText (*suspect),
               "not loaded: the host crashed while it was loading or soon after (1 time)");
    // Judged records are removed; if they stayed, the next start would count the same crash again.
    EXPECT_EQ (leftoverLoadingFiles (data), 0);

    // It crashes again: the next start counts it twice.
    runHelper (data, { load (fixtures::kFxCrashConstruct) });
    // A new guard has to take the first count from disk: 1 from the earlier verdict plus 1 for
    // this crash gives 2.
    CrashGuard next (data.get());
    next.examinePreviousSessions();
    EXPECT_EQ (CrashGuard::notLoadedText (*next.findSuspect (fixtures::kFxCrashConstruct)),
               "not loaded: the host crashed while it was loading or soon after (2 times)");
}

// The marker tells the next start that the host died by termination. FxGain had finished loading
// and is cleared, which leaves FxTerminateConstruct as the sole candidate and so a definite
// suspect.
TEST (CrashGuardProcess, ATerminatedHostLeavesAMarkerThatClearsItsFinishedLoads)
{
    TemporaryFolder data;
    juce::String output;
    const auto exit = runHelper (data, { "marker", load (fixtures::kFxGain), load (fixtures::kFxTerminateConstruct) },
                                 &output);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ (exit, (ChildProcessRunner::Exit { ChildProcessRunner::Exit::How::signalled, SIGABRT })) << output;
    EXPECT_TRUE (output.contains ("loaded FxGain"));
    EXPECT_EQ ((data / "loading").findChildFiles (juce::File::findFiles, false, "*.terminated").size(), 1);

    CrashGuard guard (data.get());
    EXPECT_EQ (guard.examinePreviousSessions(), 1);
    const auto suspect = guard.findSuspect (fixtures::kFxTerminateConstruct);
    ASSERT_TRUE (suspect.has_value());
    EXPECT_FALSE (suspect->restoreOnly) << "the finished load was cleared, so this one was alone";
    EXPECT_FALSE (guard.findSuspect (fixtures::kFxGain).has_value());
    EXPECT_TRUE (guard.readCrashHistory().empty());
    // No name pattern here, so the marker has to be gone as well as the .json file.
    EXPECT_TRUE ((data / "loading").findChildFiles (juce::File::findFiles, false).isEmpty());
}

// The order of steps matters: "survive" runs between the two loads, so it can apply to FxGain
// alone. FxGain then gets neither a suspect nor a history entry, yet the crashing plug-in is still
// judged as one among several.
TEST (CrashGuardProcess, APluginThatSurvivedIsNotHeldBackWhenAnotherOneCrashes)
{
    TemporaryFolder data;
    runHelper (data, { load (fixtures::kFxGain), "survive", load (fixtures::kFxCrashConstruct) });

    CrashGuard guard (data.get());
    guard.examinePreviousSessions();
    EXPECT_FALSE (guard.findSuspect (fixtures::kFxGain).has_value());
    EXPECT_FALSE (guard.claimRestoreSuspect (fixtures::kFxGain));
    EXPECT_TRUE (guard.readCrashHistory().empty());
    const auto suspect = guard.findSuspect (fixtures::kFxCrashConstruct);
    ASSERT_TRUE (suspect.has_value());
    EXPECT_TRUE (suspect->restoreOnly) << "a first-time plug-in among several is held back at restores only";
    EXPECT_EQ (CrashGuard::notLoadedText (*suspect),
               "not loaded: the host crashed soon after this and other plugins were loaded; which one caused it is not known");
}

TEST (CrashGuardProcess, ARunningHostsRecordsAreLeftAloneUntilItDies)
{
    TemporaryFolder data;
    const auto helper = startHelper (data, { load (fixtures::kFxGain), "wait" });
    // Waiting for this output ensures that the load step is over and its record on disk before the
    // guard looks.
    ASSERT_TRUE (waitForOutput (*helper, "waiting", 60'000)) << helper->capturedOutput();

    CrashGuard guard (data.get());
    EXPECT_EQ (guard.examinePreviousSessions(), 0);
    EXPECT_EQ (leftoverLoadingFiles (data), 1);

    helper->kill();
    // The same guard is asked again: whether the process runs is checked at each examination, not
    // remembered from the first. A kill counts like a crash, and the single load makes the suspect
    // definite.
    EXPECT_EQ (guard.examinePreviousSessions(), 1);
    const auto suspect = guard.findSuspect (fixtures::kFxGain);
    ASSERT_TRUE (suspect.has_value()) << "killed moments after its only load";
    EXPECT_FALSE (suspect->restoreOnly);
}

// Six processes change one suspects file at the same time, each claiming its own 15 of the 90
// entries. If one process wrote back an old copy of the file, it would undo another's binding and
// the count below would fall short of 90.
TEST (CrashGuardProcess, HostsBindingSuspectsAtOnceLoseNoneOfTheirChanges)
{
    TemporaryFolder data;
    constexpr int processes = 6, perProcess = 15;
    CrashGuard::Entries suspects;
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < perProcess; ++i)
            suspects["/plugins/" + juce::String (p) + "-" + juce::String (i) + ".vst3"] = entry (1, 0, true);
    // The entries must be on disk before the first helper starts. This guard is temporary; what it
    // wrote stays.
    CrashGuard (data.get()).writeSuspects (suspects);

    std::vector<std::unique_ptr<ChildProcessRunner>> helpers;
    for (int p = 0; p < processes; ++p)
    {
        juce::StringArray steps;
        for (int i = 0; i < perProcess; ++i)
            steps.add ("claim:/plugins/" + juce::String (p) + "-" + juce::String (i) + ".vst3");
        // The helpers are all started before the first is waited for, so that their claims can
        // overlap.
        helpers.push_back (startHelper (data, steps));
    }
    for (auto& helper : helpers)
    {
        const auto exit = helper->waitForExit (60'000);
        ASSERT_TRUE (exit.has_value());
        EXPECT_EQ (*exit, ChildProcessRunner::Exit {}) << helper->capturedOutput();
    }

    int bound = 0;
    juce::StringArray sessions;
    for (const auto& [id, e] : CrashGuard (data.get()).readSuspects())
    {
        bound += e.session.isNotEmpty() ? 1 : 0;
        sessions.addIfNotAlreadyThere (e.session);
    }
    EXPECT_EQ (bound, processes * perProcess);
    // One session per process. An unbound entry would add the empty session as a seventh.
    EXPECT_EQ (sessions.size(), processes);

    // Those sessions ended with their processes: the next start lets the suspects go.
    CrashGuard next (data.get());
    next.examinePreviousSessions();
    EXPECT_TRUE (next.readSuspects().empty());
    // Letting a suspect go is not forgetting it: each of the 90 moves to the crash history.
    EXPECT_EQ (next.readCrashHistory().size(), (size_t) (processes * perProcess));
    EXPECT_TRUE ((data / "sessions").findChildFiles (juce::File::findFiles, false).isEmpty());
}
} // namespace morlex
