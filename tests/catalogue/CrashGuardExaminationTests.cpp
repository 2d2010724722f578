/*
 * Plants what earlier host processes would leave in a data folder, runs examinePreviousSessions
 * and checks which plug-ins end up as suspects, which in the crash history, and which files
 * remain. Loading files and termination markers are named after a process, and whether that
 * process still runs decides if they are judged. The parent process serves as a live one, while
 * names like "dead" or "0-1" match no running process. Ages are counted back from a manual clock,
 * so the limits can be hit to the millisecond.
 */
#include "support/CrashGuardTestSupport.h"

#include "catalogue/CrashGuardProcess.h"
#include "platform/ProcessIdentity.h"

#include <unistd.h>

namespace morlex
{
using namespace test;
using CrashGuardExamination = GuardTest;

namespace
{
struct Load
{
    const char* plugin;
    // Three states: true for a finished load, false for one still under way when the process
    // ended, and empty for a record without set_up, which does not count as unfinished.
    std::optional<bool> setUp;
    bool survived = false;
};

// The part of a suspect entry that the tables compare; time, name and session are left out.
struct Outcome
{
    int count;
    bool restoreOnly;
    bool operator== (const Outcome& other) const { return count == other.count && restoreOnly == other.restoreOnly; }
};

// Lets a failed comparison print readable values instead of raw bytes.
std::ostream& operator<< (std::ostream& out, const Outcome& o)
{
    return out << "{" << o.count << (o.restoreOnly ? ", restore-only}" : ", definite}");
}

using Outcomes = std::map<std::string, Outcome>;
using Counts = std::map<std::string, int>;

// The whole map is compared with the expected one, so a suspect too many fails a test just as a
// missing one does.
Outcomes suspectsOf (const CrashGuard& guard)
{
    Outcomes outcomes;
    for (const auto& [id, e] : guard.readSuspects())
        outcomes[id.toStdString()] = { e.count, e.restoreOnly };
    return outcomes;
}

// History is compared by count alone.
Counts historyOf (const CrashGuard& guard)
{
    Counts counts;
    for (const auto& [id, e] : guard.readCrashHistory())
        counts[id.toStdString()] = e.count;
    return counts;
}

/** A process name of this machine's parent process, which runs for the whole test. */
juce::String liveOtherProcess()
{
    // The name is the process id, a dash and the start time. The start time tells this process
    // from a later one that was given the same id.
    const auto parent = (juce::int32) ::getppid();
    return juce::String (parent) + "-" + juce::String ((juce::int64) processStartTime (parent));
}
} // namespace

TEST_F (CrashGuardExamination, DeadProcessesLoadsBecomeSuspectsByTheRestoreOnlyRule)
{
    struct Case
    {
        const char* name;
        CrashGuard::Entries suspects, history;
        std::vector<Load> loads;
        bool terminated;
        Outcomes expectedSuspects;
        Counts expectedHistory;
    };
    const auto t = ManualClock().ms;
    // A row lists the earlier suspects and history, the dead process's loads, whether it was
    // terminated, and the expected result. In the fourth row A has count 2 in the history and
    // finished while B was unfinished: A leaves the history as a restore-only suspect with count
    // 3, and B, met for the first time, becomes one with count 1. A plug-in alone in its file is
    // definite at once, and repeated loads of one plug-in still make it alone.
    const Case cases[] = {
        { "alone in its file, even finished and survived", {}, {},
          { { "A", true, true } }, false, { { "A", { 1, false } } }, {} },
        { "a survived load among others is dropped; a finished first-timer is restore-only", {}, {},
          { { "A", true, true }, { "B", true } }, false, { { "B", { 1, true } } }, {} },
        { "finished while another was unfinished: history; the unfinished first-timer: restore-only", {}, {},
          { { "A", true }, { "B", false } }, false, { { "B", { 1, true } } }, { { "A", 1 } } },
        { "met again from the history while another was unfinished: restore-only, count carried", {},
          { { "A", entry (2, t) } },
          { { "A", true }, { "B", false } }, false, { { "A", { 3, true } }, { "B", { 1, true } } }, {} },
        { "a restore-only suspect met again with its own load unfinished: definite",
          { { "B", entry (1, t, true) } }, {},
          { { "A", true }, { "B", false } }, false, { { "B", { 2, false } } }, { { "A", 1 } } },
        { "a definite suspect stays definite among others", { { "A", entry (2, t) } }, {},
          { { "A", true }, { "B", false } }, false, { { "A", { 3, false } }, { "B", { 1, true } } }, {} },
        { "met again with nothing unfinished: definite", {}, { { "A", entry (1, t) } },
          { { "A", true }, { "B", true } }, false, { { "A", { 2, false } }, { "B", { 1, true } } }, {} },
        { "a load without set_up is not unfinished", {}, {},
          { { "A", std::nullopt }, { "B", false } }, false, { { "B", { 1, true } } }, { { "A", 1 } } },
        { "one plug-in three times counts once", {}, {},
          { { "A", false }, { "A", true }, { "A", true } }, false, { { "A", { 1, false } } }, {} },
        { "terminated: only unfinished loads are kept", {}, {},
          { { "A", true }, { "B", false }, { "C", std::nullopt } }, true, { { "B", { 1, false } } }, {} },
        { "terminated with only set-up loads: nothing changes", { { "Z", entry (1, t) } }, {},
          { { "A", true }, { "B", true } }, true, { { "Z", { 1, false } } }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GuardScene scene;
        // A new scene for each row gives it a data folder of its own, so no row sees another's
        // entries.
        auto& [data, clock, guard] = scene;
        guard.writeSuspects (c.suspects);
        guard.writeCrashHistory (c.history);

        juce::Array<juce::var> loads;
        // Gives each load its own time: the first lies 1000 ms before the clock, the second 2000
        // ms.
        int n = 0;
        for (const auto& load : c.loads)
            loads.add (loadObject (load.plugin, load.setUp, load.survived, CrashTime::toText (clock.ms - 1000 * ++n)));
        writeLoadingFile (data, "dead", loads);
        if (c.terminated)
        {
            // The marker pairs with dead.json by its base name. With it, loads that were not under
            // way are left out of the judgement.
            ASSERT_TRUE ((data / "loading/dead.terminated").create());
        }

        const int updates = guard.examinePreviousSessions();
        EXPECT_EQ (suspectsOf (guard), c.expectedSuspects);
        EXPECT_EQ (historyOf (guard), c.expectedHistory);
        // An update is a suspect that is new or whose count changed. Row four gives 2, for A and
        // B. A plug-in that only enters the history adds nothing, and neither does the untouched Z
        // of the last row.
        int expectedUpdates = 0;
        for (const auto& [id, o] : c.expectedSuspects)
            expectedUpdates += c.suspects.count (id) == 0 || c.suspects.at (id).count != o.count ? 1 : 0;
        EXPECT_EQ (updates, expectedUpdates);
        // Both files must go, or the next start would count the same loads again.
        EXPECT_FALSE ((data / "loading/dead.json").exists());
        EXPECT_FALSE ((data / "loading/dead.terminated").exists());
    }
}

TEST_F (CrashGuardExamination, TheFirstLoadOfAPluginDecidesItsTimeAndName)
{
    auto first = loadObject ("A", false, false, CrashTime::toText (clock.ms - 5000));
    auto second = loadObject ("A", true, false, CrashTime::toText (clock.ms - 1000));
    second.getDynamicObject()->setProperty ("name", "later name");
    // Both records carry the id A and merge into one suspect. The first in the file wins, with its
    // time 5000 ms back and its own name, although the second is more recent.
    writeLoadingFile (data, "dead", { first, second });

    guard.examinePreviousSessions();
    const auto suspect = guard.findSuspect ("A");
    ASSERT_TRUE (suspect.has_value());
    EXPECT_EQ (suspect->name, "A name");
    EXPECT_EQ (CrashTime::fromText (suspect->lastAt), clock.ms - 5000);
    EXPECT_EQ (suspect->session, "");
}

TEST_F (CrashGuardExamination, HistoryAgesAfter30DaysAndUnboundRestoreOnlySuspectsRetireAfter14)
{
    struct Case
    {
        const char* name;
        bool history;              // else a suspect
        bool restoreOnly;
        juce::String lastAt;
        bool updatedThisStart;
        const char* expected;      // "suspect", "history" or "gone"
    };
    // The rows at exactly 14 and 30 days hold only because each scene's clock starts at this same
    // reading.
    const auto now = ManualClock().ms;
    const auto ago = [now] (juce::int64 ms) { return CrashTime::toText (now - ms); };
    // An entry is kept at exactly its limit and goes only beyond it. A time that cannot be parsed
    // counts as expired: a history entry is dropped, while a restore-only suspect moves to the
    // history and survives there for this examination. Definite suspects do not retire by age.
    const Case cases[] = {
        { "history 29 days old", true, false, ago (29 * dayMs), false, "history" },
        { "history exactly 30 days old", true, false, ago (30 * dayMs), false, "history" },
        { "history 30 days and a minute old", true, false, ago (30 * dayMs + 60'000), false, "gone" },
        { "history with an unparseable time", true, false, "never", false, "gone" },
        { "restore-only suspect 13 days old", false, true, ago (13 * dayMs), false, "suspect" },
        { "restore-only suspect exactly 14 days old", false, true, ago (14 * dayMs), false, "suspect" },
        { "restore-only suspect 15 days old", false, true, ago (15 * dayMs), false, "history" },
        { "restore-only suspect with an unparseable time", false, true, "never", false, "history" },
        { "restore-only suspect 15 days old, met again at this start", false, true, ago (15 * dayMs), true, "suspect" },
        { "definite suspect 100 days old", false, false, ago (100 * dayMs), false, "suspect" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GuardScene scene;
        auto& [data, clock, guard] = scene;
        const CrashGuard::SuspectEntry old { 4, c.lastAt, "Old", c.restoreOnly, {} };
        if (c.history)
            guard.writeCrashHistory ({ { "P", old } });
        else
            guard.writeSuspects ({ { "P", old } });
        // With Q unfinished beside it, P is met again in this examination, which must outweigh its
        // 15 days.
        if (c.updatedThisStart) // finished while another load was unfinished: stays restore-only
            writeLoadingFile (data, "dead", { loadObject ("P", true), loadObject ("Q", false) });

        guard.examinePreviousSessions();
        const auto suspects = guard.readSuspects();
        const auto history = guard.readCrashHistory();
        // Suspects are looked up first, so a plug-in in both places would be reported as a
        // suspect.
        const juce::String where = suspects.count ("P") ? "suspect" : history.count ("P") ? "history" : "gone";
        EXPECT_EQ (where, c.expected);
        if (where == "history" && ! c.history)
        {
            EXPECT_EQ (history.at ("P").count, 4) << "a retired suspect keeps its count";
        }
    }
}

TEST_F (CrashGuardExamination, ABoundRestoreOnlySuspectRetiresOnceItsSessionIsGone)
{
    const auto sessions = (data / "sessions");
    sessions.createDirectory();
    // The file's modification time stands for the session's last sign of life, so it is set
    // relative to the manual clock.
    const auto writeSession = [&] (const juce::String& id, const juce::String& process, juce::int64 touchedMsAgo)
    {
        const auto file = sessions.getChildFile (id + ".json");
        ASSERT_TRUE (file.replaceWithText ("{\"pid\": " + juce::String (CrashGuardProcess::processIdOf (process))
                                           + ", \"process\": \"" + process + "\"}"));
        ASSERT_TRUE (file.setLastModificationTime (juce::Time (clock.ms - touchedMsAgo)));
    };
    writeSession ("live", liveOtherProcess(), 1'000);
    // Same running process as "live", but last touched ten minutes ago. A running process alone
    // does not keep a session alive.
    writeSession ("stale", liveOtherProcess(), 600'000);
    writeSession ("dead", "0-1", 1'000);
    writeSession ("unreferred-dead", "0-1", 1'000);
    writeSession ("unreferred-live", liveOtherProcess(), 1'000);
    // All five were last met just now, so the 14-day limit plays no part and only the bound
    // session decides. "Own" is bound to this process's session, and "missing" names a session for
    // which no file is written.
    guard.writeSuspects ({ { "Live", entry (1, clock.ms, true, "live") },
                           { "Own", entry (1, clock.ms, true, CrashGuard::sessionId()) },
                           { "Stale", entry (2, clock.ms, true, "stale") },
                           { "Dead", entry (3, clock.ms, true, "dead") },
                           { "Missing", entry (1, clock.ms, true, "missing") } });

    guard.examinePreviousSessions();
    EXPECT_EQ (suspectsOf (guard), (Outcomes { { "Live", { 1, true } }, { "Own", { 1, true } } }));
    // Retiring carries the count along, for instance 3 for "Dead".
    EXPECT_EQ (historyOf (guard), (Counts { { "Dead", 3 }, { "Missing", 1 }, { "Stale", 2 } }));

    // Session files go when nothing refers to them and their session is over.
    EXPECT_TRUE (sessions.getChildFile ("live.json").exists());
    EXPECT_TRUE (sessions.getChildFile ("unreferred-live.json").exists());
    // Its suspect has just retired, so nothing refers to this file any more.
    EXPECT_FALSE (sessions.getChildFile ("stale.json").exists());
    EXPECT_FALSE (sessions.getChildFile ("dead.json").exists());
    EXPECT_FALSE (sessions.getChildFile ("unreferred-dead.json").exists());
}

TEST_F (CrashGuardExamination, OnlyFilesOfProcessesThatDiedAreJudgedEvenWhenTheirIdIsReused)
{
    const auto ownPid = juce::String ((int) currentProcessId());
    const auto live = liveOtherProcess();
    // Puts an unfinished load into this guard's own file, which the examination must leave alone.
    const auto own = guard.beginLoad (describe ("Own", "Own"));
    ASSERT_TRUE (own.isNotEmpty());
    writeLoadingFile (data, live, { loadObject ("Live", false) });
    writeLoadingFile (data, ownPid + "-1", { loadObject ("ReusedId", false) }); // our id, another start
    writeLoadingFile (data, ownPid, { loadObject ("OlderName", false) });       // our id, no start time
    writeLoadingFile (data, "not-a-number", { loadObject ("NoNumber", false) });

    // Four files are planted and three are judged; the one of the running parent is skipped. An id
    // equal to ours does not protect a file whose start time differs or is absent.
    EXPECT_EQ (guard.examinePreviousSessions(), 3);
    EXPECT_EQ (suspectsOf (guard), (Outcomes { { "NoNumber", { 1, false } }, { "OlderName", { 1, false } },
                                               { "ReusedId", { 1, false } } }));
    EXPECT_TRUE ((data / ("loading/" + live + ".json")).exists()) << "a running process's file is never touched";
    EXPECT_EQ (loadsInFile (guard.loadingFile()), juce::StringArray ({ "Own:begun" }));

    // Nor are a dead predecessor's loads with our pid ever kept in our own file.
    writeLoadingFile (data, ownPid, { loadObject ("Predecessor", false) });
    // Clearing the only load removes this guard's own file, while the file named by the bare id
    // stays for an examination to judge.
    guard.clearLoads();
    EXPECT_FALSE (guard.loadingFile().exists());
    EXPECT_TRUE ((data / ("loading/" + ownPid + ".json")).exists());
}

TEST_F (CrashGuardExamination, LeftoverMarkersGoUnlessTheirProcessStillRuns)
{
    const auto live = liveOtherProcess();
    const auto loading = (data / "loading");
    loading.createDirectory();
    // In order: this process's full name, a dead process, the running parent, and our id without a
    // start time. Only the parent's marker may stay. One under our own name must go too, or it
    // would be taken for a termination of this process later on.
    const juce::StringArray markers { CrashGuardProcess::ownName(), "0-7", live,
                                      juce::String ((int) currentProcessId()) };
    for (const auto& name : markers)
        ASSERT_TRUE (loading.getChildFile (name + ".terminated").create());
    // Gives the running parent both a marker and an unfinished load, and neither may lead to a
    // suspect.
    writeLoadingFile (data, live, { loadObject ("Live", false) });

    guard.examinePreviousSessions();
    EXPECT_FALSE (loading.getChildFile (markers[0] + ".terminated").exists()) << "an earlier process's, under our name";
    EXPECT_FALSE (loading.getChildFile (markers[1] + ".terminated").exists());
    EXPECT_TRUE (loading.getChildFile (markers[2] + ".terminated").exists());
    EXPECT_FALSE (loading.getChildFile (markers[3] + ".terminated").exists()) << "an older name with our id";
    EXPECT_TRUE (guard.readSuspects().empty());
}

TEST_F (CrashGuardExamination, BrokenLoadingFilesYieldNoSuspectAndAreRemoved)
{
    const auto loading = (data / "loading");
    loading.createDirectory();
    // Three kinds of damage: text that is not JSON, a well-formed record with an empty plug-in id,
    // and an empty file.
    ASSERT_TRUE (loading.getChildFile ("0-1.json").replaceWithText ("not json"));
    ASSERT_TRUE (loading.getChildFile ("0-2.json").replaceWithText ("{\"loads\": [{\"plugin_id\": \"\"}]}"));
    ASSERT_TRUE (loading.getChildFile ("0-3.json").replaceWithText (""));

    EXPECT_EQ (guard.examinePreviousSessions(), 0);
    // Unusable files are removed as well, so they are not read again at each start.
    EXPECT_TRUE (loading.findChildFiles (juce::File::findFiles, false).isEmpty());
    // With nothing to record, the suspect file is not even created.
    EXPECT_FALSE ((data / "suspect.json").exists());
}
} // namespace morlex
