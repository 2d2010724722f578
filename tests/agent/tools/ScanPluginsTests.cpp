/*
 * Exercises the scan_plugins tool of a ToolDispatcher against the real scanner program and real
 * plug-in bundles. A scene's dispatcher is rebuilt with a changed context, a scan is started by a
 * tool call, and the message loop is pumped until scanState no longer reports running. What
 * happened is then read from the tool's replies, the progress figures, the catalogue and
 * scan_log.txt in the data folder. That folder is the state two racks can share, so it decides
 * whether a second scan may start. Tests that need plug-ins of their own redirect HOME before they
 * create a scene.
 */
#include "agent/CatalogueScene.h"

#include "support/BundledScanner.h"
#include "support/LinkedBundle.h"

namespace morlex
{
using test::CatalogueScene;

namespace
{
/** Gives the scene's dispatcher the scanner program as it ships, and a catalogue of its own choosing. */
void useBundledScanner (CatalogueScene& scene, PluginScanner* catalogue = nullptr)
{
    // A copy of the context, so it outlives the dispatcher that is destroyed below.
    auto context = scene.tools->context();
    context.scannerPath = test::bundledScanner().getFullPathName();
    // Null keeps the catalogue the scene already had; otherwise the caller must keep the given one
    // alive as long as the dispatcher.
    if (catalogue != nullptr)
        context.catalogue = catalogue;
    // Destroyed first, because a plain assignment would build the new dispatcher while the old one
    // still existed.
    scene.tools.reset();
    scene.tools = std::make_unique<ToolDispatcher> (context);
}

/** A private home whose ~/.vst3 holds the plug-ins a test puts there. */
struct PrivateHome
{
    // Declared before variable, which needs its path; on the way out the environment object goes
    // first and the folder after it.
    test::TemporaryFolder root;
    test::ScopedEnvironment variable { "HOME", root.get().getFullPathName() };

    PrivateHome() { EXPECT_TRUE (vst3().createDirectory()); }

    juce::File vst3() const { return root / ".vst3"; }

    /** Links the fixture's bundle into ~/.vst3; its path there. */
    juce::String link (const char* bundle) const
    {
        // The link takes the bundle's file name, so two bundles of the same name would replace
        // each other here (true means overwrite).
        const auto target = vst3() / juce::File (bundle).getFileName();
        EXPECT_TRUE (juce::File (bundle).createSymbolicLink (target, true));
        return target.getFullPathName();
    }

    /** A bundle of the test's own in ~/.vst3, which the test may change; its path there. */
    juce::String own (const char* bundle) const { return test::linkedBundle (vst3(), bundle); }
};

/** The plug-in ids named by the scan log's lines after the first skip lines. */
juce::StringArray loggedIds (const juce::File& dataFolder, int skip)
{
    // The id is the second tab-separated field: "a, tab, b, tab, c" gives b. A line without a tab
    // gives an empty string, which is removed at the end. A skip at or beyond the number of lines
    // gives an empty array.
    juce::StringArray ids;
    const auto lines = juce::StringArray::fromLines (test::readBytes (dataFolder / "scan_log.txt").trimEnd());
    for (int i = skip; i < lines.size(); ++i)
        ids.add (lines[i].fromFirstOccurrenceOf ("\t", false, false).upToFirstOccurrenceOf ("\t", false, false));
    ids.removeEmptyStrings();
    return ids;
}

// Counts lines the way loggedIds splits them, so a count taken before a scan serves as its skip:
// with 3 lines logged, reading starts at index 3, the first new line.
int logLineCount (const juce::File& dataFolder)
{
    const auto text = test::readBytes (dataFolder / "scan_log.txt").trimEnd();
    return text.isEmpty() ? 0 : juce::StringArray::fromLines (text).size();
}

// The condition the tests pump on. The state also reads as running while another rack scans the
// same data folder, so it does not prove that the scan is this scene's own.
bool scanFinished (const CatalogueScene& scene)
{
    return ! (bool) scene.tools->scanState()["running"];
}
} // namespace

// Goes through a scan of chosen ids, a full rescan, then paging, filtering and argument errors, in
// that order: the listing checks need the catalogue the full rescan filled.
TEST (ScanPlugins, AScanRunsInTheBackgroundAndTheListingPagesAndFilters)
{
    if (test::zamComp().isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    CatalogueScene scene;
    useBundledScanner (scene);

    // A call without arguments lists and starts nothing, so scan_started is absent rather than
    // false.
    auto result = scene.succeed ("scan_plugins");
    EXPECT_EQ ((int) result["total"], 0);
    EXPECT_FALSE (result.hasProperty ("scan_started"));

    // One usable path beside a file that does not exist and a relative path: the bad ones come
    // back in rejected_ids and do not stop the scan of the good one.
    result = scene.succeed ("scan_plugins", R"({"ids": ["/usr/lib/vst3/ZamComp.vst3", "/nowhere/X.vst3", "rel/Y.vst3"]})");
    EXPECT_TRUE ((bool) result["scan_started"]);
    EXPECT_EQ (toJsonText (result["rejected_ids"]), R"(["/nowhere/X.vst3", "rel/Y.vst3"])");
    // Must come before the wait below, as the refusal depends on the first scan still running.
    const auto second = scene.fail ("scan_plugins", R"({"rescan": true})");
    EXPECT_TRUE (second.startsWith ("scan already running (")) << second;
    // Fatal on a timeout, since the full rescan that follows would be refused while this scan
    // runs.
    ASSERT_TRUE (test::pumpUntil ([&] { return ! (bool) scene.tools->scanState()["running"]; }, 60000));

    result = scene.succeed ("scan_plugins", R"({"rescan": true, "full": true})");
    EXPECT_TRUE ((bool) result["scan_started"]);
    // The wait's condition also samples the progress. Once done falls, rose stays false: readings
    // of 3, 5, 4 fail even if 6 follows.
    int lastDone = 0;
    bool rose = true;
    ASSERT_TRUE (test::pumpUntil ([&] {
        const auto progress = scene.tools->scanProgress();
        rose = rose && (int) progress["done"] >= lastDone;
        lastDone = (int) progress["done"];
        return ! (bool) scene.tools->scanState()["running"];
    }, 120000));
    const auto progress = scene.tools->scanProgress();
    EXPECT_TRUE (rose);
    // A lower bound, because the number of files depends on what the machine has installed.
    EXPECT_GE ((int) progress["total"], 17);
    EXPECT_EQ ((int) progress["done"], (int) progress["total"]);

    // The total counts every match and not just the page, so a limit of 5 still reports 17 or
    // more, and the next page starts at offset 0 + 5.
    result = scene.succeed ("scan_plugins", R"({"limit": 5})");
    EXPECT_GE ((int) result["total"], 17);
    EXPECT_EQ (result["plugins"].size(), 5);
    EXPECT_EQ ((int) result["next_offset"], 5);
    EXPECT_FALSE ((bool) result["scan_in_progress"]);
    // Looks at the property's position, not only its presence: id has to be the first key of an
    // entry.
    const auto& first = result["plugins"][0];
    EXPECT_EQ (toJsonText (juce::var (first.getDynamicObject()->getProperties().getName (0).toString())), "\"id\"");
    EXPECT_EQ (first["status"].toString(), "ok");

    // Both filters apply together, and the query ignores case.
    result = scene.succeed ("scan_plugins", R"({"query": "zamcomp", "category": "dynamics"})");
    EXPECT_GE ((int) result["total"], 1);
    for (const auto& plugin : *result["plugins"].getArray())
    {
        EXPECT_TRUE (plugin["name"].toString().containsIgnoreCase ("zamcomp"));
        EXPECT_EQ (plugin["category_guess"].toString(), "dynamics");
    }
    // The matches fit on one page, so there is no next offset.
    EXPECT_TRUE (result["next_offset"].isVoid());
    EXPECT_EQ (scene.fail ("scan_plugins", R"({"ids": []})"), "ids must be a non-empty array of plugin ids");
    EXPECT_EQ (scene.fail ("scan_plugins", R"({"ids": "x"})"), "ids must be an array of plugin ids");
    // Scanning and listing leave the rack's revision untouched.
    EXPECT_EQ (scene.revision(), 1);
}

// Two dispatchers with separate catalogues meet in one data folder. The first is held busy by a
// plug-in that hangs, which makes the refusals independent of timing.
TEST (ScanPlugins, AnotherRackScanningTheSameDataFolderRefusesTheScanUntilItEnds)
{
    // Before the scenes, so that HOME is already redirected when they are made and the folder
    // outlasts them.
    PrivateHome home;
    const auto hang = home.link (fixtures::kFxHangConstruct); // its scan never ends by itself
    const auto gain = home.link (fixtures::kFxGain);

    CatalogueScene first;
    useBundledScanner (first);
    // A catalogue of its own on the first scene's folder. It is declared before the second scene,
    // whose dispatcher uses it, and so is destroyed after it.
    PluginScanner sameFolder (test::formatManager(), first.data.get());
    sameFolder.loadLists();
    CatalogueScene second;
    useBundledScanner (second, &sameFolder);

    const auto started = first.succeed ("scan_plugins", "{\"ids\": [" + juce::JSON::toString (hang) + "]}");
    ASSERT_TRUE ((bool) started["scan_started"]);
    // The rack that owns the scan gets a different refusal, with figures: the one file hangs, so
    // they stay at 0/1.
    EXPECT_EQ (first.fail ("scan_plugins", R"({"rescan": true})"),
               "scan already running (0/1 done); call scan_plugins without arguments to see progress");

    const juce::String refusal = "another Halvardin in this project is already scanning; its results appear here when it is done"
                                 " - call scan_plugins without arguments until scan_in_progress is false";
    // Each way of starting a scan is refused, even for a file the other rack is not scanning: the
    // folder is what is taken.
    for (const auto& args : { juce::String (R"({"rescan": true})"), juce::String (R"({"rescan": true, "full": true})"),
                              "{\"ids\": [" + juce::JSON::toString (gain) + "]}" })
    {
        SCOPED_TRACE (args);
        EXPECT_EQ (second.fail ("scan_plugins", args), refusal);
    }
    const auto listing = second.succeed ("scan_plugins");
    EXPECT_TRUE ((bool) listing["scan_in_progress"]) << "the other rack's scan shows";
    EXPECT_EQ (toJsonText (listing["progress"]), R"({"done": 0, "total": 0})") << "no job of its own was made";
    EXPECT_FALSE (listing.hasProperty ("scan_started"));
    EXPECT_TRUE ((bool) second.tools->scanState()["running"]);

    // The rack that scans goes away: its scan stops and frees the folder.
    first.tools.reset();
    EXPECT_FALSE ((bool) second.succeed ("scan_plugins")["scan_in_progress"]);
    const auto own = second.succeed ("scan_plugins", "{\"ids\": [" + juce::JSON::toString (gain) + "]}");
    EXPECT_TRUE ((bool) own["scan_started"]);
    ASSERT_TRUE (test::pumpUntil ([&] { return scanFinished (second); }, 60000));
    // The result has to arrive in the second rack's own catalogue, not merely in the shared
    // folder.
    EXPECT_NE (sameFolder.getKnownList().getTypeForFile (gain), nullptr);
}

// Runs four rescans on one scene, each building on the lists and file stamps the one before left
// behind, so the blocks cannot be reordered.
TEST (ScanPlugins, ARescanScansOnlyWhatChangedOrFailedUnlessFullIsAsked)
{
    PrivateHome home;
    // A bundle of the test's own, because its modification time is changed later; the others can
    // be plain links.
    const auto gain = home.own (fixtures::kFxGain);
    const auto latency = home.link (fixtures::kFxLatency);
    const auto mono = home.link (fixtures::kFxMono);
    const auto switches = home.link (fixtures::kFxSwitches);
    const juce::StringArray ours { gain, latency, mono, switches };

    CatalogueScene scene;
    useBundledScanner (scene);
    // The system's plug-ins count as scanned before, so that only this test's files are new.
    const auto present = scene.catalogue.findPluginFiles ("VST3");
    // Without these stamps the first rescan would count the system's plug-ins too and its total
    // would not be 4.
    for (const auto& file : present)
        if (! ours.contains (file))
            scene.catalogue.updateStamp ("VST3", file);
    ASSERT_TRUE (scene.catalogue.saveLists());

    // Starts a scan, checks the total in the reply, waits for the end and returns the ids the scan
    // added to the log. They are sorted, so callers must sort what they expect the same way.
    const auto rescan = [&] (const char* args, int expectedTotal) -> juce::StringArray
    {
        // Taken before the scan starts, or its first lines could be counted as old ones.
        const auto logged = logLineCount (scene.data.get());
        const auto result = scene.succeed ("scan_plugins", args);
        EXPECT_TRUE ((bool) result["scan_started"]);
        EXPECT_EQ ((int) result["progress"]["total"], expectedTotal);
        EXPECT_TRUE (test::pumpUntil ([&] { return scanFinished (scene); }, 120000));
        EXPECT_EQ (toJsonText (scene.tools->scanProgress()),
                   "{\"done\": " + juce::String (expectedTotal) + ", \"total\": " + juce::String (expectedTotal) + "}");
        auto scanned = loggedIds (scene.data.get(), logged);
        scanned.sort (false);
        return scanned;
    };
    const auto sorted = [] (juce::StringArray ids)
    {
        ids.sort (false);
        return ids;
    };

    {
        SCOPED_TRACE ("new files");
        EXPECT_EQ (rescan (R"({"rescan": true})", 4), sorted (ours));
        for (const auto& file : ours)
            EXPECT_NE (scene.catalogue.getKnownList().getTypeForFile (file), nullptr) << file;
    }
    {
        SCOPED_TRACE ("nothing changed");
        // With nothing to do the scan still starts and ends normally, with 0 of 0 files.
        EXPECT_EQ (rescan (R"({"rescan": true})", 0), juce::StringArray());
    }
    {
        SCOPED_TRACE ("one file changed, one timed out before, one blacklisted, one gone");
        // Months count from 0 in juce::Time, so this is 1 January 2020: a time in the past counts
        // as a change too.
        ASSERT_TRUE (juce::File (gain).setLastModificationTime (juce::Time (2020, 0, 1, 12, 0))); // as a reinstall leaves it
        scene.writeList ("timed_out.txt", { mono });
        scene.writeList ("blacklist.txt", { switches });
        // Removes the link alone; the fixture it points to stays.
        ASSERT_TRUE (juce::File (latency).deleteFile());
        // Of the four files, the blacklisted and the deleted one drop out, which leaves the
        // changed one and the one that timed out.
        EXPECT_EQ (rescan (R"({"rescan": true})", 2), sorted ({ gain, mono }));
        EXPECT_FALSE (scene.catalogue.getTimedOut().contains (mono)) << "its scan now succeeded";
        EXPECT_EQ (scene.catalogue.getKnownList().getTypeForFile (latency), nullptr) << "a file no longer there is forgotten";
    }
    {
        SCOPED_TRACE ("full");
        // A full rescan ignores the stamps, so the system's plug-ins are expected again as well.
        auto expected = present;
        expected.removeString (latency);
        expected.removeString (switches); // a rescan of everything still leaves a blacklisted file alone
        EXPECT_EQ (rescan (R"({"rescan": true, "full": true})", present.size() - 1), sorted (expected));
    }
}
} // namespace morlex

namespace morlex
{
// Refused calls must leave the last scan's figures alone, and a new scan must start its count
// afresh.
TEST (ScanPlugins, AScanThatCannotStartSaysWhyAndEveryScanCountsOnlyItsOwnFiles)
{
    if (test::zamComp().isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    CatalogueScene scene;
    useBundledScanner (scene);
    const auto zam = juce::JSON::toString (test::zamComp());
    // Holds the scene by reference and asks for its dispatcher at each call, so it still works
    // after the dispatcher is replaced below.
    const auto progressText = [&scene] { return toJsonText (scene.tools->scanProgress()); };

    // Three files scanned, so that a later job that counted the catalogue's figure would show 3.
    scene.succeed ("scan_plugins", "{\"ids\": [" + zam + ", \"/usr/lib/vst3/ZamEQ2.vst3\", \"/usr/lib/vst3/ZamGate.vst3\"]}");
    ASSERT_TRUE (test::pumpUntil ([&] { return scanFinished (scene); }, 120000));
    ASSERT_EQ (progressText(), R"({"done": 3, "total": 3})");

    struct Case
    {
        const char* name;
        juce::String args;
        const char* error;
    };
    // The first two ask for a scan, the last only filters the listing; a bad argument is refused
    // in either use.
    const Case refused[] = {
        { "only ids of a format this build lacks", R"({"ids": ["AudioUnit:aufx,dyn1,Acme"]})",
          "this build cannot scan AudioUnit plugins; it hosts VST3 plugins only" },
        { "a rescan of a format this build lacks", R"({"rescan": true, "format": "AudioUnit"})",
          "this build cannot scan AudioUnit plugins; it hosts VST3 plugins only" },
        { "a category the tool does not know", R"({"category": "synth"})",
          "category must be one of eq, dynamics, limiter, de-esser, reverb, delay, saturation, other" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (scene.fail ("scan_plugins", c.args), c.error);
        EXPECT_EQ (progressText(), R"({"done": 3, "total": 3})") << "the last scan's figures stand";
    }

    // Beside ids it can scan, an id of a missing format is rejected and the scan counts one file.
    const auto mixed = scene.succeed ("scan_plugins", "{\"ids\": [" + zam + ", \"AudioUnit:aufx,dyn1,Acme\"]}");
    EXPECT_TRUE ((bool) mixed["scan_started"]);
    EXPECT_EQ (toJsonText (mixed["rejected_ids"]), R"(["AudioUnit:aufx,dyn1,Acme"])");
    ASSERT_TRUE (test::pumpUntil ([&] { return scanFinished (scene); }, 60000));
    // The file was scanned before, yet naming its id scans it again, and the figure is 1 rather
    // than 3 + 1.
    EXPECT_EQ (progressText(), R"({"done": 1, "total": 1})");

    // A scanner program that cannot run refuses the scan with its reason, and starts nothing.
    test::TemporaryFolder folder;
    // A file that exists but holds plain text, so the path is found and running it is what fails.
    const auto notAProgram = folder.get().getChildFile ("morlex_scanner");
    ASSERT_TRUE (notAProgram.replaceWithText ("not a program"));
    auto context = scene.tools->context();
    context.scannerPath = notAProgram.getFullPathName();
    scene.tools.reset();
    scene.tools = std::make_unique<ToolDispatcher> (context);
    const auto cannot = scene.fail ("scan_plugins", "{\"ids\": [" + zam + "]}");
    // Only the start is compared, as the reason after it is not fixed here.
    EXPECT_TRUE (cannot.startsWith ("the scanner program cannot run: ")) << cannot;
    EXPECT_FALSE ((bool) scene.tools->scanState()["running"]);
    // The new dispatcher has had no job, so the 1 of 1 from before is gone and the failed start
    // adds nothing.
    EXPECT_EQ (progressText(), R"({"done": 0, "total": 0})");
}
} // namespace morlex
