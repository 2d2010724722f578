// Scans through the real scanner program in real child processes.
#include "FixturePaths.h"
#include "catalogue/PluginScanner.h"
#include "catalogue/ScannerExecutable.h"
#include "support/BundledScanner.h"
#include "support/HostedPlugins.h"
#include "support/LogCapture.h"
#include "support/PluginDescriptions.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace morlex
{
namespace
{
/** Children of this test process, zombies included. */
int childProcessCount()
{
    // A stat file reads "pid (name) state parent ...", and the name may itself hold spaces or
    // brackets, so the text is taken from the last ")". From "12 (a b) S 77 1" that leaves "S 77
    // 1", and the number after the first space is the parent, 77.
    int count = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
        // Folders in /proc that are not processes, and processes that ended after they were
        // listed, have no such text and are passed over.
        if (afterName.upToFirstOccurrenceOf (" ", false, false).isEmpty())
            continue;
        if (afterName.fromFirstOccurrenceOf (" ", false, false).getIntValue() == (int) ::getpid())
            ++count;
    }
    return count;
}

/** A private home whose ~/.vst3 holds the plug-ins a test installs, a private data
    folder and a private temporary folder. */
class PluginScanning : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (root().getChildFile ("home/.vst3").createDirectory());
        ASSERT_TRUE (tempFolder().createDirectory());
        // HOME and TMPDIR are changed before the catalogue is made, so that it and the scanner
        // processes it starts see the private folders from the beginning.
        home = std::make_unique<test::ScopedEnvironment> ("HOME", root().getChildFile ("home").getFullPathName());
        tmp = std::make_unique<test::ScopedEnvironment> ("TMPDIR", tempFolder().getFullPathName());
        catalogue = std::make_unique<PluginScanner> (test::formatManager(), dataFolder());
        catalogue->loadLists();
    }

    // The catalogue goes first, while its folders and the environment are still in place. The
    // folder tree is deleted last, when nothing uses it any more.
    void TearDown() override
    {
        catalogue.reset();
        home.reset();
        tmp.reset();
        root().deleteRecursively();
    }

    juce::File root() const { return rootHolder.getFile(); }
    juce::File dataFolder() const { return root().getChildFile ("data"); }
    juce::File tempFolder() const { return root().getChildFile ("tmp"); }
    juce::File userVst3() const { return root().getChildFile ("home/.vst3"); }

    /** Puts a fixture bundle into ~/.vst3 (as a link) and returns its path there. */
    juce::String install (const char* bundle) const
    {
        const auto link = userVst3().getChildFile (juce::File (bundle).getFileName());
        // The link spares a copy of the bundle. This is an EXPECT because ASSERT needs a function
        // that returns void.
        EXPECT_TRUE (juce::File (bundle).createSymbolicLink (link, true));
        return link.getFullPathName();
    }

    // Scans with the real scanner program. The result is the net change in the number of known
    // descriptions, so it is negative when a scan removes more than it adds.
    int scan (const juce::StringArray& files, int limitMs = 60000, bool force = false)
    {
        return catalogue->scanFiles ("VST3", files, test::bundledScanner(), limitMs, force);
    }

    /** The scan log's fields after the time for each line, as "id word exit". */
    juce::StringArray logLines() const
    {
        juce::StringArray result;
        for (const auto& line : juce::StringArray::fromLines (dataFolder().getChildFile ("scan_log.txt").loadFileAsString().trimEnd()))
        {
            juce::StringArray fields;
            fields.addTokens (line, "\t", {});
            // A log line has six fields, but trimEnd also takes the last tab from a final line
            // whose detail is empty, which leaves five. Four are enough to reach the exit code.
            if (fields.size() >= 4)
                result.add (fields[1] + " " + fields[2] + " " + fields[3]);
        }
        return result;
    }

    std::unique_ptr<PluginScanner> catalogue;

private:
    juce::TemporaryFile rootHolder;
    std::unique_ptr<test::ScopedEnvironment> home, tmp;
};
} // namespace

TEST_F (PluginScanning, ZamPluginsFillTheKnownListAndUnchangedFilesAreNotScannedAgain)
{
    // The search also covers the private ~/.vst3, so the files are narrowed to the system folder.
    // The slash keeps out a sibling folder whose name merely begins the same way.
    juce::StringArray zam;
    for (const auto& file : catalogue->findPluginFiles ("VST3"))
        if (file.startsWith (juce::String (fixtures::kSystemVst3Dir) + "/"))
            zam.add (file);
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";

    // Nothing has a stamp or a description yet, so each file is due, in the order given.
    EXPECT_EQ (catalogue->filesToScan ("VST3", zam), zam);
    const int added = scan (zam);
    // One file can hold several plug-ins, so there may be more descriptions than files.
    EXPECT_GE (added, zam.size());
    EXPECT_EQ (catalogue->getKnownList().getNumTypes(), added);
    for (const auto& file : zam)
    {
        SCOPED_TRACE (file);
        EXPECT_NE (catalogue->getKnownList().getTypeForFile (file), nullptr);
        EXPECT_TRUE (logLines().contains (file + " ok exit=0"));
    }
    // The counts outlast the scan; running tells whether they are still moving.
    const auto progress = catalogue->getProgress();
    EXPECT_EQ (progress.done, zam.size());
    EXPECT_EQ (progress.total, zam.size());
    EXPECT_FALSE (progress.running);
    // The catalogues made below read the folder, so the lists have to be on disk before they load.
    ASSERT_TRUE (catalogue->saveLists());

    EXPECT_TRUE (catalogue->filesToScan ("VST3", zam).isEmpty());

    // Another rack on the same folder knows them too, by their stamps.
    PluginScanner other (test::formatManager(), dataFolder());
    other.loadLists();
    EXPECT_EQ (other.getKnownList().getNumTypes(), added);
    EXPECT_TRUE (other.filesToScan ("VST3", zam).isEmpty());

    // Without stamps, current known descriptions are enough, and their stamps are taken.
    dataFolder().getChildFile ("scan_stamps.txt").deleteFile();
    PluginScanner noStamps (test::formatManager(), dataFolder());
    noStamps.loadLists();
    EXPECT_TRUE (noStamps.filesToScan ("VST3", zam).isEmpty());
    // Asking which files to scan has a side effect here: it stored a stamp for each file that was
    // already known.
    EXPECT_EQ ((int) noStamps.getStamps().size(), zam.size());
}

TEST_F (PluginScanning, EveryWayAScanEndsLandsInItsOutcomeAndList)
{
    struct Case
    {
        const char* bundle;
        const char* word;
        int exit;
        bool blacklisted, timedOut, missing, stamped;
    };
    // A scanner killed by a signal is logged as 128 plus the signal's number, so SIGSEGV, 11,
    // gives 139 and SIGABRT, 6, gives 134. A run cut off at the time limit has no exit code and
    // gets -1. The last column is false for the usage error and the time-out, which lets a later
    // scan try those files again.
    const Case cases[] = {
        { fixtures::kFxGain, "ok", 0, false, false, false, true },
        { fixtures::kFxCrashConstruct, "crashed", 128 + SIGSEGV, true, false, false, true },
        { fixtures::kFxThrowConstruct, "crashed", 128 + SIGABRT, true, false, false, true },
        { fixtures::kFxExit3Construct, "crashed", 3, true, false, false, true },
        { fixtures::kFxExit1Construct, "missing", 1, false, false, true, true },
        { fixtures::kFxExit2Construct, "usage-error", 2, false, false, false, false },
        { fixtures::kFxHangConstruct, "timeout", -1, false, true, false, false },
    };
    juce::StringArray files;
    for (const auto& c : cases)
        files.add (install (c.bundle));

    // The plug-in that hangs is scanned on its own under a short limit, so that no other run
    // can reach a limit however busy the machine is; the log keeps the table's order.
    const auto hang = files[files.size() - 1];
    // The braces build a StringArray from a pointer and a count, which is the whole list without
    // its last entry.
    const int added = scan ({ files.begin(), files.size() - 1 });
    // FxGain is the one plug-in in this run that ends with "ok", so it accounts for the single
    // description added.
    EXPECT_EQ (added, 1);
    EXPECT_EQ (scan ({ hang }, 500), 0);
    EXPECT_EQ (childProcessCount(), 0) << "every scanner run is reaped, the killed one too";
    EXPECT_EQ (tempFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0) << "result files are deleted";

    const auto log = logLines();
    // Each file has one line, and the two scans wrote them in the table's order, so an index means
    // the same file in the log, the table and the files.
    ASSERT_EQ (log.size(), (int) std::size (cases));
    const auto stamps = catalogue->getStamps();
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        const auto& file = files[(int) i];
        SCOPED_TRACE (file);
        EXPECT_EQ (log[(int) i], file + " " + c.word + " exit=" + juce::String (c.exit));
        EXPECT_EQ (catalogue->getBlacklist().contains (file), c.blacklisted);
        // The known list keeps a blacklist of its own, which has to agree with the catalogue's.
        EXPECT_EQ (catalogue->getKnownList().getBlacklistedFiles().contains (file), c.blacklisted);
        EXPECT_EQ (catalogue->getTimedOut().contains (file), c.timedOut);
        EXPECT_EQ (catalogue->getMissing().contains (file), c.missing);
        EXPECT_EQ (stamps.count (file) == 1, c.stamped);
    }
    EXPECT_NE (catalogue->getKnownList().getTypeForFile (files[0]), nullptr);

    // Next time: the blacklisted are left out, the timed-out and the unstamped are tried again.
    EXPECT_EQ (catalogue->filesToScan ("VST3", files), juce::StringArray (files[5], files[6]));
}

TEST_F (PluginScanning, ARunWhoseStatusTheHostTookIsTriedAgainAndNeverBlacklisted)
{
    // This plug-in ends the scanner with code 3, which the test above sees as a crash and a
    // blacklisting. If the file stays off the blacklist here, the lost status was not taken for a
    // crash.
    const auto file = install (fixtures::kFxExit3Construct);
    {
        // Some hosts reap every child themselves; the status of the scanner is then lost.
        const auto previous = std::signal (SIGCHLD, SIG_IGN);
        // While SIGCHLD is ignored the system discards the status of a child that ends, so waiting
        // for the scanner yields no exit code.
        scan ({ file }, 20000);
        // The old handler is put back straight after the scan, because later tests need the exit
        // codes of their scanners.
        std::signal (SIGCHLD, previous);
    }
    EXPECT_EQ (logLines(), juce::StringArray (file + " failed exit=-1"));
    EXPECT_FALSE (catalogue->getBlacklist().contains (file));
    EXPECT_FALSE (catalogue->getKnownList().getBlacklistedFiles().contains (file));
    // Without a stamp the file stays due, which the next line confirms.
    EXPECT_EQ (catalogue->getStamps().count (file), 0u);
    EXPECT_EQ (catalogue->filesToScan ("VST3", { file }), juce::StringArray (file));
}

TEST_F (PluginScanning, AScanThatFindsNothingForgetsTheFilesDescriptions)
{
    // The scanner ends with code 1 for this plug-in, the outcome that counts as missing.
    const auto file = install (fixtures::kFxExit1Construct);
    auto description = test::describePlugin (fixtures::kFxGain).value();
    description.fileOrIdentifier = file;
    catalogue->getKnownList().addType (description);
    // Another id and name make this a second plug-in in the same file; with the same id it would
    // replace the first.
    description.uniqueId += 1;
    description.name = "Second";
    catalogue->getKnownList().addType (description);
    ASSERT_EQ (catalogue->getKnownList().getNumTypes(), 2);

    // Both descriptions of the file go and none comes in, so the net change is -2.
    EXPECT_EQ (scan ({ file }), -2);
    EXPECT_EQ (catalogue->getKnownList().getNumTypes(), 0);
}

TEST_F (PluginScanning, BlacklistedFilesAreLeftAloneUnlessForcedAndQuarantineIsDropped)
{
    const auto gain = install (fixtures::kFxGain);
    const auto switches = install (fixtures::kFxSwitches);
    // The two files put one plug-in on the blacklist and the other in quarantine, and loadLists
    // brings them into the running catalogue.
    ASSERT_TRUE (dataFolder().getChildFile ("blacklist.txt").replaceWithText (gain));
    ASSERT_TRUE (dataFolder().getChildFile ("quarantined.txt").replaceWithText (switches));
    catalogue->loadLists();

    // The blacklisted file is passed over without a log line. The quarantined one is released with
    // a line of its own and then scanned in the same call.
    EXPECT_EQ (scan ({ gain, switches }), 1);
    EXPECT_EQ (logLines(), juce::StringArray (switches + " unquarantined exit=0", switches + " ok exit=0"));
    EXPECT_TRUE (catalogue->getQuarantined().isEmpty());

    // The force flag scans the file in spite of the blacklist, and the good result clears it from
    // both blacklists.
    EXPECT_EQ (scan ({ gain }, 60000, true), 1);
    EXPECT_TRUE (catalogue->getBlacklist().isEmpty());
    EXPECT_TRUE (catalogue->getKnownList().getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (logLines().contains (gain + " ok exit=0"));
}

TEST_F (PluginScanning, PathsOutsideThePluginFoldersAndTheKnownListReachNoScanner)
{
    const auto installed = install (fixtures::kFxGain);
    // These are a plug-in outside the folders, a path that climbs out of ~/.vst3, one that goes
    // through ".." but would end up back inside it, a relative path, and a word that a program
    // could read as an option.
    const juce::StringArray outside { fixtures::kFxGain,
                                      userVst3().getFullPathName() + "/../../../FxGain.vst3",
                                      userVst3().getFullPathName() + "/link/../FxGain.vst3",
                                      "relative/FxGain.vst3",
                                      "-rf" };
    EXPECT_EQ (scan (outside), 0);
    EXPECT_EQ (catalogue->getKnownList().getNumTypes(), 0);
    const auto log = logLines();
    // A refused path still gets its log line, with -1 because no process ran.
    ASSERT_EQ (log.size(), outside.size());
    for (int i = 0; i < outside.size(); ++i)
        EXPECT_EQ (log[i], outside[i] + " refused exit=-1");

    // A plug-in the catalogue already knows may be scanned again where it is.
    catalogue->getKnownList().addType (test::describePlugin (fixtures::kFxGain).value());
    // FxGain is known already, so scanning it again adds nothing, and the copy under ~/.vst3
    // counts as one new description.
    EXPECT_EQ (scan ({ fixtures::kFxGain, installed }), 1);
    EXPECT_TRUE (logLines().contains (juce::String (fixtures::kFxGain) + " ok exit=0"));
    EXPECT_TRUE (logLines().contains (installed + " ok exit=0"));
}

TEST_F (PluginScanning, AScannerThatCannotRunStopsTheScanAndTouchesNoList)
{
    const auto gain = install (fixtures::kFxGain);
    // Writes a small shell script that takes the scanner's place, with or without the right to
    // execute it.
    const auto script = [this] (const char* name, const char* body, bool executable)
    {
        const auto file = root().getChildFile (name);
        EXPECT_TRUE (file.replaceWithText (body));
        EXPECT_TRUE (file.setExecutePermission (executable));
        return file;
    };
    // The scanner is absent, not executable, unable to start, ending with 0 without doing any
    // work, or crashing. In each case the scan is given up before the plug-in gets an outcome, so
    // a broken scanner cannot put a good plug-in on the blacklist.
    const juce::File scanners[] = {
        root().getChildFile ("no/such/morlex_scanner"),
        script ("not-executable", "#!/bin/sh\nexit 2\n", false),
        script ("missing-library", "#!/bin/sh\nexit 127\n", true), // what the loader ends with
        script ("answers-ok", "#!/bin/sh\nexit 0\n", true),
        script ("crashes", "#!/bin/sh\nkill -SEGV $$\n", true),
    };
    for (const auto& scanner : scanners)
    {
        SCOPED_TRACE (scanner.getFileName());
        // The capture lives for one round of the loop, so the single line expected below belongs
        // to this scanner alone.
        const test::LogCapture captured;
        EXPECT_EQ (catalogue->scanFiles ("VST3", { gain }, scanner, 60000, false), 0);
        ASSERT_EQ (captured.lines().size(), 1);
        EXPECT_TRUE (captured.lines()[0].startsWith ("[PluginScanner] scanner"));
        EXPECT_TRUE (captured.lines()[0].contains (scanner.getFullPathName()));
    }
    EXPECT_TRUE (catalogue->getBlacklist().isEmpty());
    EXPECT_FALSE (dataFolder().getChildFile ("scan_log.txt").exists());
    // The scan was given up before any file was counted.
    EXPECT_EQ (catalogue->getProgress().total, 0);

    const test::LogCapture captured;
    catalogue->scanFiles ("VST3", { gain }, scanners[0], 60000, false);
    EXPECT_EQ (captured.lines()[0], "[PluginScanner] scanner executable not found: " + scanners[0].getFullPathName());
    // A scan for AudioUnit gives 0 even though the scanner itself works.
    EXPECT_EQ (catalogue->scanFiles ("AudioUnit", { gain }, test::bundledScanner(), 60000, false), 0);
}

TEST_F (PluginScanning, ForgettingVanishedFilesKeepsOwnPluginAndOtherFamiliesStamps)
{
    // Puts a description straight into the known list, with an id taken from its name so that the
    // four entries do not replace one another.
    const auto add = [this] (const juce::String& name, const juce::String& file)
    {
        auto description = test::vst3Description (name, file);
        description.uniqueId = name.hashCode();
        catalogue->getKnownList().addType (description);
    };
    add ("Present", "/p/Present.vst3");
    add ("Module", "/p/Bundle.vst3/Contents/x86_64-linux/Bundle.so");
    add ("Gone", "/p/Gone.vst3");
    add ("Own", "/p/Halvardin.vst3");
    ASSERT_TRUE (dataFolder().getChildFile ("scan_stamps.txt")
                     .replaceWithText ("/p/Present.vst3\ts\n/p/Gone.vst3\ts\nAudioUnit:aufx,abcd,Mkr\ts\n"));
    // The descriptions were not saved, so there is no known_plugins.xml to replace them. They stay
    // in memory while the stamps come from the file written above.
    catalogue->loadLists();

    // Just Gone is forgotten. Module stays because the bundle around its path is among the files
    // found, and Own stays although it is not.
    EXPECT_EQ (catalogue->forgetVanished ("VST3", { "/p/Present.vst3", "/p/Bundle.vst3" }), 1);
    EXPECT_EQ (catalogue->getKnownList().getNumTypes(), 3);
    EXPECT_EQ (catalogue->getKnownList().getTypeForFile ("/p/Gone.vst3"), nullptr);
    // The stamp of the vanished VST3 file goes with it, while the one with the AudioUnit prefix
    // belongs to another format and is left alone.
    const PluginScanner::Stamps expected { { "/p/Present.vst3", "s" }, { "AudioUnit:aufx,abcd,Mkr", "s" } };
    EXPECT_EQ (catalogue->getStamps(), expected);
}

using PluginScanningLifetime = PluginScanning;

TEST_F (PluginScanningLifetime, OneScanPerDataFolderAtATimeAndEachLockIsReleasedOnce)
{
    // Two catalogues on one data folder share one lock, whose key is the folder's full path.
    PluginScanner other (test::formatManager(), dataFolder());
    EXPECT_FALSE (catalogue->isScanRunning());
    {
        auto lock = catalogue->tryLockFolder();
        EXPECT_TRUE (lock.isAcquired());
        EXPECT_EQ (lock.folderKey(), dataFolder().getFullPathName());

        auto second = other.tryLockFolder();
        EXPECT_FALSE (second.isAcquired());
        EXPECT_TRUE (catalogue->isScanRunning());
        EXPECT_TRUE (other.isScanRunning());

        second.release(); // not acquired: releases nothing
        EXPECT_TRUE (other.isScanRunning());

        // The move hands the lock over, so releasing the object it came from does nothing and the
        // folder stays locked. The second release of the new holder does nothing either.
        auto moved = std::move (lock);
        lock.release();
        EXPECT_TRUE (catalogue->isScanRunning());
        moved.release();
        moved.release();
        EXPECT_FALSE (other.isScanRunning());
        EXPECT_TRUE (other.tryLockFolder().isAcquired()) << "the temporary releases it at once";
        // This lock is not released by hand, so the check after the block sees the work of its
        // destructor.
        auto held = other.tryLockFolder();
        EXPECT_TRUE (held.isAcquired());
    }
    EXPECT_FALSE (catalogue->isScanRunning()) << "the destructor released it";
}

TEST_F (PluginScanning, TheScannerIsFoundFromTheEnvironmentOrBesideThePluginsBinary)
{
    {
        // A relative path in the variable is resolved against the current working directory, and
        // an absolute one is used as it stands.
        const test::ScopedEnvironment path ("MORLEX_SCANNER_PATH", juce::String ("relative/morlex_scanner"));
        EXPECT_EQ (scannerExecutable(), juce::File::getCurrentWorkingDirectory().getChildFile ("relative/morlex_scanner"));
    }
    {
        const test::ScopedEnvironment path ("MORLEX_SCANNER_PATH", juce::String ("/abs/scanner"));
        EXPECT_EQ (scannerExecutable(), juce::File ("/abs/scanner"));
    }
    // With no value for the variable, the scanner is looked for next to the binary that contains
    // JUCE.
    const test::ScopedEnvironment path ("MORLEX_SCANNER_PATH", std::nullopt);
    // Here the module holding JUCE is the test program itself.
    EXPECT_EQ (scannerExecutable(),
               juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("morlex_scanner"));
}

TEST_F (PluginScanning, ScannerArgumentsNameFormatFileNoHubAndTheResultFile)
{
    // The arguments are a list and not one command line, so the space in "A B.vst3" needs no
    // quoting.
    EXPECT_EQ (PluginScanner::scannerArguments (juce::File ("/b/morlex_scanner"), "VST3", "/p/A B.vst3", juce::File ("/t/r.txt")),
               juce::StringArray ({ "/b/morlex_scanner", "VST3", "/p/A B.vst3", "--no-hub", "--out", "/t/r.txt" }));
}

using PluginScanningConcurrency = PluginScanning;

TEST_F (PluginScanningConcurrency, AStopRequestEndsARunningScanWithinAWaitSlice)
{
    const auto hang = install (fixtures::kFxHangConstruct);
    const auto gain = install (fixtures::kFxGain);

    // Runs the blocking scan on a juce::Thread. The request to stop is nothing but
    // signalThreadShouldExit on this thread, so scanFiles has to look at the thread it runs on,
    // and a std::thread could not be stopped this way.
    struct ScanThread final : juce::Thread
    {
        ScanThread (PluginScanner& c, juce::StringArray f) : juce::Thread ("Morlex scan"), catalogue (c), files (std::move (f)) {}
        void run() override { result = catalogue.scanFiles ("VST3", files, test::bundledScanner(), 60000, false); }
        PluginScanner& catalogue;
        juce::StringArray files;
        // None of the scans here can return 99, so a 0 at the end shows that scanFiles returned
        // and its result was stored.
        std::atomic<int> result { 99 };
    } job (*catalogue, { hang, gain });

    job.startThread();
    // The scanner hangs in the plug-in's constructor; give it time to get there.
    ASSERT_TRUE (test::pumpUntil ([this] { return catalogue->getProgress().running; }, 10000));
    juce::Thread::sleep (500);
    EXPECT_TRUE (catalogue->getProgress().running);

    // A stop ends the run that hangs long before its 60 s limit, and the hang is not taken for a time-out.
    job.signalThreadShouldExit();
    // The wait of 30 s is shorter than the scan's limit of 60 s, so a run that went on to its
    // limit would fail here.
    ASSERT_TRUE (job.waitForThreadToExit (30000));

    EXPECT_EQ (job.result.load(), 0);
    const auto progress = catalogue->getProgress();
    EXPECT_FALSE (progress.running);
    // The stopped file counts as done, and the second one was not started.
    EXPECT_EQ (progress.done, 1);
    EXPECT_EQ (progress.total, 2);
    EXPECT_EQ (childProcessCount(), 0);
    EXPECT_FALSE (dataFolder().getChildFile ("scan_log.txt").exists()) << "the stopped file gets no outcome";
    EXPECT_TRUE (catalogue->getTimedOut().isEmpty());
    // The result file of the killed run is deleted too.
    EXPECT_EQ (tempFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

TEST_F (PluginScanningConcurrency, TheListsCanBeReadWhileAScanChangesThem)
{
    // The four files end as a crash, a good plug-in, a missing one and another good one, so the
    // scan changes the blacklist, the known list, the missing list and the stamps while the loop
    // below reads.
    const juce::StringArray files { install (fixtures::kFxCrashConstruct), install (fixtures::kFxGain),
                                    install (fixtures::kFxExit1Construct), install (fixtures::kFxSwitches) };
    std::atomic<bool> finished { false };
    std::thread scan ([&]
    {
        // The second round is forced, so it scans the blacklisted file again and replaces entries
        // that are already there, which gives the reader more changes to meet.
        for (int round = 0; round < 2; ++round)
            catalogue->scanFiles ("VST3", files, test::bundledScanner(), 60000, true);
        finished = true;
    });

    // What the page, the load gate and the tools read while a scan job runs.
    int reads = 0;
    while (! finished)
    {
        const auto progress = catalogue->getProgress();
        // Both counts come from one call, so they have to belong together; a done above total
        // would mean that they were read at different moments.
        EXPECT_LE (progress.done, progress.total);
        // The bounds follow from the four files: one crash, at most four stamps and two plug-ins.
        // Passing them at any moment would mean a list was seen with an entry twice.
        EXPECT_LE (catalogue->getBlacklist().size(), 1);
        EXPECT_LE ((int) catalogue->getStamps().size(), files.size());
        EXPECT_LE (catalogue->getKnownList().getTypes().size(), 2);
        // scanFiles does not take the folder's lock itself, so isScanRunning stays false while it
        // works. The lock belongs to whoever calls tryLockFolder.
        EXPECT_FALSE (catalogue->isScanRunning());
        ++reads;
    }
    // The thread is joined before the final checks, so the lists no longer change under them.
    scan.join();
    EXPECT_GT (reads, 0);
    EXPECT_EQ (catalogue->getBlacklist(), juce::StringArray (files[0]));
    EXPECT_EQ (catalogue->getKnownList().getNumTypes(), 2);
}
} // namespace morlex
