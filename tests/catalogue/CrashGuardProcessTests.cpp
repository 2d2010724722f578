// End to end: a stand-in host process loads fixture plug-ins under a crash guard and dies;
// a new guard's start-up examination turns what it left into the right verdicts.
#include "CrashGuardTestSupport.h"
#include "HelperProcess.h"

#include "FixturePaths.h"

#include <csignal>

namespace morlex
{
using namespace test;

namespace
{
/** Runs the helper on the data folder with the given steps, waiting for it to end. */
std::unique_ptr<HelperProcess> runHelper (const DataFolder& data, const juce::StringArray& steps,
                                          bool waitForEnd = true)
{
    juce::StringArray arguments { HALVARDIN_CRASH_GUARD_HELPER, data.folder.getFullPathName() };
    arguments.addArray (steps);
    auto helper = std::make_unique<HelperProcess> (arguments);
    EXPECT_TRUE (helper->isStarted());
    if (waitForEnd)
    {
        EXPECT_TRUE (helper->waitForExit (60'000)) << "the helper did not end";
    }
    return helper;
}

juce::String load (const char* bundle)
{
    return juce::String ("load:") + bundle;
}

int leftoverLoadingFiles (const DataFolder& data)
{
    return data.file ("loading").findChildFiles (juce::File::findFiles, false, "*.json").size();
}
} // namespace

TEST (CrashGuardProcess, APluginThatCrashesTheHostWhileLoadingIsHeldBackAtTheNextStart)
{
    DataFolder data;
    const auto helper = runHelper (data, { load (fixtures::kFxCrashConstruct) });
    EXPECT_EQ (helper->output().indexOf ("loaded"), -1) << helper->output();
    ASSERT_EQ (leftoverLoadingFiles (data), 1) << "the dead process's records stay behind";

    CrashGuard guard (data.folder);
    EXPECT_EQ (guard.examinePreviousSessions(), 1);
    const auto suspect = guard.findSuspect (fixtures::kFxCrashConstruct);
    ASSERT_TRUE (suspect.has_value());
    EXPECT_FALSE (suspect->restoreOnly);
    EXPECT_EQ (suspect->name, "FxCrashConstruct");
    EXPECT_TRUE (guard.claimRestoreSuspect (fixtures::kFxCrashConstruct));
    EXPECT_EQ (CrashGuard::notLoadedText (*suspect),
               "not loaded: the host crashed while it was loading or soon after (1 time)");
    EXPECT_EQ (leftoverLoadingFiles (data), 0);

    // It crashes again: the next start counts it twice.
    runHelper (data, { load (fixtures::kFxCrashConstruct) });
    CrashGuard next (data.folder);
    next.examinePreviousSessions();
    EXPECT_EQ (CrashGuard::notLoadedText (*next.findSuspect (fixtures::kFxCrashConstruct)),
               "not loaded: the host crashed while it was loading or soon after (2 times)");
}

TEST (CrashGuardProcess, ATerminatedHostLeavesAMarkerThatClearsItsFinishedLoads)
{
    DataFolder data;
    const auto helper = runHelper (data, { "marker", load (fixtures::kFxGain), load (fixtures::kFxTerminateConstruct) });
    EXPECT_EQ (helper->terminationSignal(), SIGABRT) << helper->output();
    EXPECT_TRUE (helper->output().contains ("loaded FxGain"));
    EXPECT_EQ (data.file ("loading").findChildFiles (juce::File::findFiles, false, "*.terminated").size(), 1);

    CrashGuard guard (data.folder);
    EXPECT_EQ (guard.examinePreviousSessions(), 1);
    const auto suspect = guard.findSuspect (fixtures::kFxTerminateConstruct);
    ASSERT_TRUE (suspect.has_value());
    EXPECT_FALSE (suspect->restoreOnly) << "the finished load was cleared, so this one was alone";
    EXPECT_FALSE (guard.findSuspect (fixtures::kFxGain).has_value());
    EXPECT_TRUE (guard.readCrashHistory().empty());
    EXPECT_TRUE (data.file ("loading").findChildFiles (juce::File::findFiles, false).isEmpty());
}

TEST (CrashGuardProcess, APluginThatSurvivedIsNotHeldBackWhenAnotherOneCrashes)
{
    DataFolder data;
    runHelper (data, { load (fixtures::kFxGain), "survive", load (fixtures::kFxCrashConstruct) });

    CrashGuard guard (data.folder);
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
    DataFolder data;
    const auto helper = runHelper (data, { load (fixtures::kFxGain), "wait" }, false);
    ASSERT_TRUE (helper->waitForOutput ("waiting", 60'000)) << helper->output();

    CrashGuard guard (data.folder);
    EXPECT_EQ (guard.examinePreviousSessions(), 0);
    EXPECT_EQ (leftoverLoadingFiles (data), 1);

    helper->kill();
    EXPECT_EQ (guard.examinePreviousSessions(), 1);
    const auto suspect = guard.findSuspect (fixtures::kFxGain);
    ASSERT_TRUE (suspect.has_value()) << "killed moments after its only load";
    EXPECT_FALSE (suspect->restoreOnly);
}

TEST (CrashGuardProcess, HostsBindingSuspectsAtOnceLoseNoneOfTheirChanges)
{
    DataFolder data;
    constexpr int processes = 6, perProcess = 15;
    CrashGuard::Entries suspects;
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < perProcess; ++i)
            suspects["/plugins/" + juce::String (p) + "-" + juce::String (i) + ".vst3"] = entry (1, 0, true);
    CrashGuard (data.folder).writeSuspects (suspects);

    std::vector<std::unique_ptr<HelperProcess>> helpers;
    for (int p = 0; p < processes; ++p)
    {
        juce::StringArray steps;
        for (int i = 0; i < perProcess; ++i)
            steps.add ("claim:/plugins/" + juce::String (p) + "-" + juce::String (i) + ".vst3");
        helpers.push_back (runHelper (data, steps, false));
    }
    for (auto& helper : helpers)
        ASSERT_TRUE (helper->waitForExit (60'000));

    int bound = 0;
    juce::StringArray sessions;
    for (const auto& [id, e] : CrashGuard (data.folder).readSuspects())
    {
        bound += e.session.isNotEmpty() ? 1 : 0;
        sessions.addIfNotAlreadyThere (e.session);
    }
    EXPECT_EQ (bound, processes * perProcess);
    EXPECT_EQ (sessions.size(), processes);
}
} // namespace morlex
