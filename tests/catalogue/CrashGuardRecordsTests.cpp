/*
 * Checks the record files themselves: what the guard writes, what it accepts when reading, and how
 * guards that share a data folder leave each other's entries alone. Tests either write through a
 * guard and inspect the raw JSON, or place hand-made text in the folder and read it through the
 * guard. Input that is damaged, of an older shape or too large must lead to defaults or an empty
 * result, because these files are read at start-up. The session tests add the rules for when
 * another process still counts as running.
 */
#include "FixturePaths.h"
#include "support/CrashGuardTestSupport.h"

#include "catalogue/CrashGuardProcess.h"
#include "platform/ProcessIdentity.h"

#include <unistd.h>

namespace morlex
{
using namespace test;
using CrashGuardRecords = GuardTest;

// Both guards use one file named after the process. On a write, a guard keeps the loads of others
// and puts its own after them. So when the first guard ends A, the order becomes B, A, and when
// the second ends B, it becomes A, B.
TEST_F (CrashGuardRecords, GuardsOfOneProcessShareTheLoadingFileWithoutRemovingEachOthersLoads)
{
    CrashGuard first (data.get()), second (data.get());
    const auto file = first.loadingFile();
    EXPECT_EQ (file, (data / ("loading/" + CrashGuardProcess::ownName() + ".json")));

    const auto a = first.beginLoad (describe ("/plugins/A.vst3", "A"));
    ASSERT_TRUE (a.isNotEmpty());
    EXPECT_EQ (a.length(), 32);
    EXPECT_TRUE (a.containsOnly ("0123456789abcdef"));
    const auto b = second.beginLoad (describe ("/plugins/B.vst3", "B"));
    first.endLoad (a);
    // The other guard's loads come first; the top level copies whichever load is last.
    EXPECT_EQ (loadsInFile (file), juce::StringArray ({ "/plugins/B.vst3:begun", "/plugins/A.vst3:up" }));
    auto parsed = CrashGuard::readJsonObject (file);
    // The top level repeats the last load in the shape that older files used, so it names A here
    // and B after the next write.
    EXPECT_EQ (parsed["plugin_id"].toString(), "/plugins/A.vst3");
    EXPECT_EQ (parsed["token"].toString(), a);
    EXPECT_FALSE (file.loadFileAsString().containsChar ('\n')); // one line

    second.endLoad (b);
    EXPECT_EQ (loadsInFile (file), juce::StringArray ({ "/plugins/A.vst3:up", "/plugins/B.vst3:up" }));
    EXPECT_EQ (CrashGuard::readJsonObject (file)["name"].toString(), "B");

    // Clearing takes out the loads this guard began and leaves B, which the second guard still
    // owns.
    first.clearLoads();
    EXPECT_EQ (loadsInFile (file), juce::StringArray ({ "/plugins/B.vst3:up" }));
    second.clearLoads();
    EXPECT_FALSE (file.exists()) << "a file with no load left is deleted, not left as an empty list";
}

// The destructor removes the guard's own loads, so a guard that closes normally leaves none behind
// to be judged as a crash. The load of the guard that stays is untouched, even though it is
// unfinished.
TEST_F (CrashGuardRecords, DestroyingAGuardDropsOnlyItsOwnLoads)
{
    CrashGuard staying (data.get());
    staying.beginLoad (describe ("/plugins/A.vst3", "A"));
    {
        CrashGuard leaving (data.get());
        leaving.beginLoad (describe ("/plugins/B.vst3", "B"));
        EXPECT_EQ (loadsInFile (staying.loadingFile()).size(), 2);
    }
    EXPECT_EQ (loadsInFile (staying.loadingFile()), juce::StringArray ({ "/plugins/A.vst3:begun" }));
}

TEST_F (CrashGuardRecords, LoadsAreReadFromTheCurrentAndTheOlderShape)
{
    struct Case
    {
        const char* name;
        const char* json;
        juce::StringArray expected;
    };
    // A "loads" array takes precedence over the top level, so B in the first case is listed once.
    // Without an array the top level is read as a single load, as in the case that yields D.
    // Elements that are not objects or have no plug-in id are skipped, which leaves C out of five.
    const Case cases[] = {
        { "current shape", R"({"plugin_id":"B","loads":[{"plugin_id":"A","set_up":true},{"plugin_id":"B"}]})", { "A", "B" } },
        { "older single-object shape", R"({"plugin_id":"A","name":"a","at":"x","token":"t"})", { "A" } },
        { "older shape without a plug-in", R"({"plugin_id":"","name":"a"})", {} },
        { "loads that are not objects or name no plug-in", R"({"loads":[1,"x",{"plugin_id":""},{"name":"n"},{"plugin_id":"C"}]})", { "C" } },
        { "a loads member that is not an array", R"({"plugin_id":"D","loads":{"plugin_id":"E"}})", { "D" } },
        { "not an object", R"([{"plugin_id":"A"}])", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::StringArray ids;
        for (const auto& load : CrashGuard::readLoads (juce::JSON::parse (c.json)))
            ids.add (load["plugin_id"].toString());
        EXPECT_EQ (ids, c.expected);
    }
}

TEST_F (CrashGuardRecords, AnOlderShapeLoadingFileOfADeadProcessIsJudged)
{
    // A loading file as earlier versions wrote it: one load, without a "loads" array.
    (data / "loading").createDirectory();
    // The file name stands for the process that wrote it, and 0 is taken as one that no longer
    // runs. Its single load makes the suspect definite.
    ASSERT_TRUE (juce::File (fixtures::kDocuments).getChildFile ("loading-older-shape.json").copyFileTo (data / "loading/0.json"));

    EXPECT_EQ (guard.examinePreviousSessions(), 1);
    const auto suspect = guard.findSuspect ("/plugins/Old.vst3");
    ASSERT_TRUE (suspect.has_value());
    EXPECT_FALSE (suspect->restoreOnly);
    EXPECT_EQ (suspect->name, "Old");
}

TEST_F (CrashGuardRecords, EntriesAreReadWithTheirDefaults)
{
    const auto file = (data / "suspect.json");
    // Seven members give five entries: the number 7 is no object and is skipped, and the two named
    // "twice" become one. A count that is missing or below 1 is read as 1, since an entry means at
    // least one crash.
    ASSERT_TRUE (file.replaceWithText (R"({
        "zero": {"count": 0, "last_at": "a", "name": "Zero"},
        "negative": {"count": -3},
        "missing": {"name": "Missing"},
        "bound": {"count": 4, "restore_only": true, "session": "s1"},
        "skipped": 7,
        "twice": {"count": 2},
        "twice": {"count": 5}
    })"));

    const auto entries = CrashGuard::readEntries (file);
    ASSERT_EQ (entries.size(), 5u);
    EXPECT_EQ (entries.at ("zero").count, 1);
    EXPECT_EQ (entries.at ("zero").lastAt, "a");
    EXPECT_EQ (entries.at ("zero").name, "Zero");
    EXPECT_EQ (entries.at ("negative").count, 1);
    EXPECT_EQ (entries.at ("missing").count, 1);
    EXPECT_EQ (entries.at ("missing").lastAt, "");
    EXPECT_FALSE (entries.at ("missing").restoreOnly);
    EXPECT_TRUE (entries.at ("bound").restoreOnly);
    EXPECT_EQ (entries.at ("bound").session, "s1");
    EXPECT_EQ (entries.at ("twice").count, 5) << "a later member replaces an earlier one";

    // Text that is empty, not JSON or not an object at the top gives no entries, just like a file
    // that does not exist.
    for (const auto* broken : { "", "not json", "[1,2]", "\"text\"" })
    {
        SCOPED_TRACE (broken);
        ASSERT_TRUE (file.replaceWithText (broken));
        EXPECT_TRUE (CrashGuard::readEntries (file).empty());
    }
    EXPECT_TRUE (CrashGuard::readEntries ((data / "absent.json")).empty());
}

TEST_F (CrashGuardRecords, RecordsThatNestWithoutEndOrOutgrowTheirLimitReadAsEmptyAndEveryStartSurvivesThem)
{
    // Anyone who can write in the data folder can leave these; every host start reads them.
    const auto deep = "{\"/plugins/A.vst3\": " + juce::String::repeatedString ("[", 200000) + "}";
    // Well-formed JSON, but over 5 MiB because of the name, so it is the size that makes it read
    // as empty.
    const auto huge = "{\"/plugins/A.vst3\": {\"count\": 2, \"name\": \"" + juce::String::repeatedString ("x", 5 * 1024 * 1024) + "\"}}";
    ASSERT_TRUE ((data / "loading").createDirectory());
    for (const auto& text : { deep, huge })
    {
        // Written anew in each round, since the examination at the end of the round may change or
        // remove the files.
        ASSERT_TRUE ((data / "suspect.json").replaceWithText (text));
        ASSERT_TRUE ((data / "crash_history.json").replaceWithText (text));
        // Swapping the opening puts the same content under "loads", so the loading file meets the
        // same two extremes.
        ASSERT_TRUE ((data / "loading/1.json").replaceWithText (text.replace ("{\"/plugins/A.vst3\": ", "{\"loads\": ")));

        EXPECT_TRUE (guard.readSuspects().empty());
        EXPECT_TRUE (guard.readCrashHistory().empty());
        EXPECT_TRUE (CrashGuard::readJsonObject (data / "loading/1.json").isVoid());
        // The result does not matter here; the call has to come back.
        guard.examinePreviousSessions();
    }

    // A good file is read normally straight afterwards: the bad ones leave nothing behind in the
    // guard.
    ASSERT_TRUE ((data / "suspect.json").replaceWithText (R"({"/plugins/A.vst3": {"count": 2, "name": "A"}})"));
    EXPECT_EQ (guard.readSuspects().at ("/plugins/A.vst3").count, 2);
}

// The entries are added out of order, and the file must list them by bytes: B (0x42), b (0x62),
// then the accented id (0xC3 0xA9), which is written as an escape.
TEST_F (CrashGuardRecords, RecordFilesAreWrittenInByteOrderOverSeveralLinesAndDeletedWhenEmpty)
{
    CrashGuard::Entries entries;
    entries["b"] = { 2, "t2", "B", true, "session-1" };
    // juce::String takes a plain char pointer as ASCII, so the two bytes need fromUTF8 to become
    // one character.
    const auto accentedId = juce::String::fromUTF8 ("\xc3\xa9");
    entries[accentedId] = { 1, "t3", "E", true, {} }; // non-ASCII sorts after ASCII, as its bytes do
    entries["B"] = { 3, "t1", "Upper", false, "ignored" };

    guard.writeSuspects (entries);
    const auto suspects = (data / "suspect.json").loadFileAsString();
    EXPECT_TRUE (suspects.contains ("\r\n"));
    const int upper = suspects.indexOf ("\"B\""), lower = suspects.indexOf ("\"b\""), accented = suspects.indexOf ("\"\\u00e9\"");
    // indexOf gives -1 for text that is not found. Requiring upper to be at least 0 and the others
    // to be larger proves that all three are present.
    EXPECT_TRUE (upper >= 0 && upper < lower && lower < accented) << suspects;

    const auto read = guard.readSuspects();
    EXPECT_TRUE (read.at ("b").restoreOnly);
    EXPECT_EQ (read.at ("b").session, "session-1");
    EXPECT_TRUE (read.at (accentedId).restoreOnly);
    EXPECT_FALSE (CrashGuard::readJsonObject ((data / "suspect.json"))[juce::Identifier (accentedId)].hasProperty ("session"));
    EXPECT_FALSE (CrashGuard::readJsonObject ((data / "suspect.json"))["B"].hasProperty ("session"))
        << "a definite suspect is never bound";

    // History keeps count, last_at and name only.
    guard.writeCrashHistory (entries);
    const auto history = CrashGuard::readJsonObject ((data / "crash_history.json"));
    EXPECT_FALSE (history["b"].hasProperty ("restore_only"));
    EXPECT_FALSE (history["b"].hasProperty ("session"));
    EXPECT_EQ ((int) history["B"]["count"], 3);

    // Writing no entries deletes the file instead of leaving an empty object.
    guard.writeSuspects ({});
    guard.writeCrashHistory ({});
    EXPECT_FALSE ((data / "suspect.json").exists());
    EXPECT_FALSE ((data / "crash_history.json").exists());
}

// Another session counts as alive if its file was touched less than 600,000 ms ago and the process
// it names still runs. This process's own session needs no file.
TEST_F (CrashGuardRecords, ASessionIsAliveWhileItsFileIsFreshAndItsProcessRuns)
{
    EXPECT_TRUE (guard.isSessionAlive (CrashGuard::sessionId())) << "this process's own session, with no file";

    const auto sessions = (data / "sessions");
    sessions.createDirectory();
    const auto own = CrashGuardProcess::ownName();
    const auto ownPid = juce::String ((int) currentProcessId());
    // The parent serves as a second process that is running, for the file shape that gives an id
    // without a process name.
    const auto parent = juce::String ((int) ::getppid());

    struct Case
    {
        const char* name;
        juce::String json;
        juce::int64 touchedMsAgo;
        bool alive;
    };
    // An id alone is enough for the parent but not for this process's own id. Where a process name
    // is given it must match too: the right id with another name means that the id was reused.
    const Case cases[] = {
        { "touched 599,999 ms ago", "{\"pid\": " + ownPid + ", \"process\": \"" + own + "\"}", 599'999, true },
        { "touched 600,000 ms ago", "{\"pid\": " + ownPid + ", \"process\": \"" + own + "\"}", 600'000, false },
        { "a running process of the older shape", "{\"pid\": " + parent + "}", 1'000, true },
        { "the process id reused by another process", "{\"pid\": " + ownPid + ", \"process\": \"" + ownPid + "-1\"}", 1'000, false },
        { "the older shape naming this process's id", "{\"pid\": " + ownPid + "}", 1'000, false },
        { "no process id", "{\"process\": \"" + own + "\"}", 1'000, false },
        { "not json", "pid", 1'000, false },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto id = "session" + juce::String (n++);
        const auto file = sessions.getChildFile (id + ".json");
        ASSERT_TRUE (file.replaceWithText (c.json));
        // Writing stamps the file with the real time, so it is set back on the test's clock. The
        // clock ends in 999 because file times are kept in whole seconds: 599,999 ms earlier falls
        // exactly on a second and stays under the limit, while 600,000 ms earlier is rounded down
        // to an age of 600,999 ms.
        ASSERT_TRUE (file.setLastModificationTime (juce::Time (clock.ms - c.touchedMsAgo)));
        EXPECT_EQ (guard.isSessionAlive (id), c.alive);
    }
    EXPECT_FALSE (guard.isSessionAlive ("no-such-session"));
}

TEST_F (CrashGuardRecords, TheSessionFileIsWrittenOnceAndThenRenewed)
{
    const auto file = (data / ("sessions/" + CrashGuard::sessionId() + ".json"));

    guard.writeSessionFile();
    const auto written = CrashGuard::readJsonObject (file);
    EXPECT_EQ ((int) written["pid"], (int) currentProcessId());
    EXPECT_EQ (written["process"].toString(), CrashGuardProcess::ownName());
    // The file carries the guard's clock, not the real time of writing; otherwise its age could
    // not be compared with that clock.
    EXPECT_EQ (file.getLastModificationTime().toMilliseconds() / 1000, clock.ms / 1000);
    EXPECT_TRUE (file.loadFileAsString().contains ("\r\n"));

    clock.ms += 90'000;
    // The second call finds the file in place and moves its time forward by the 90 s, which is
    // what keeps the session alive for others.
    guard.writeSessionFile();
    EXPECT_EQ (file.getLastModificationTime().toMilliseconds() / 1000, clock.ms / 1000);
}

TEST_F (CrashGuardRecords, TheSessionIdIsOneHexIdPerProcess)
{
    const auto id = CrashGuard::sessionId();
    EXPECT_EQ (id.length(), 32);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef"));
    // Asking again gives the same id. Suspects are bound to it and the session file is named after
    // it, so a changing id would break that link.
    EXPECT_EQ (CrashGuard::sessionId(), id);
}
} // namespace morlex
