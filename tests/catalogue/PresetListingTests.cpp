/*
 * Checks which presets are listed for a plug-in, with what source and category, and when a
 * finished list is reused. The listing tests build a temporary folder tree, host a fixture
 * plug-in, describe it by name and maker, and run collectPresets over roots that point into the
 * tree. summary turns the file entries into comparable lines, while presetsToJson gives the
 * written form. The cache test goes through listPresets and redirects the home folder for as long
 * as it runs. Folder walks, vendor folder rules and source labels are also tested directly.
 */
#include "catalogue/FolderWalk.h"
#include "catalogue/PresetFolderScan.h"
#include "catalogue/PresetListing.h"
#include "catalogue/PresetRoots.h"
#include "catalogue/SourceLabels.h"
#include "FixturePaths.h"
#include "Hosting.h"
#include "support/JucePrinters.h"
#include "support/LogCapture.h"
#include "support/PluginDescriptions.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace morlex
{
using test::host;

namespace
{
/** A description of a VST3 plug-in by name and maker; a fresh version keeps each test's cache entries apart. */
juce::PluginDescription describedAs (const char* name, const char* manufacturer, const juce::String& file = "/nonexistent/x.vst3")
{
    auto description = test::vst3Description (name, file);
    description.manufacturerName = manufacturer;
    description.version = juce::Uuid().toString();
    return description;
}

// The other roots stay empty, so a scan sees the given folder and nothing of the machine's own
// presets.
PresetRoots searchingOnly (const juce::File& root)
{
    PresetRoots roots;
    roots.searchRoots = { root };
    return roots;
}

/** The file entries as "name|source|category|loadable" lines, which is what a caller sees of them. */
juce::StringArray summary (const std::vector<PresetEntry>& entries)
{
    juce::StringArray lines;
    // Keeps the order of the entries, so a comparison of summaries checks the sorting as well.
    // Factory programs are left out because they come from the hosted fixture and not from the
    // folders.
    for (const auto& e : entries)
        if (e.source != "factory")
            lines.add (e.name + "|" + e.source + "|" + e.category + "|" + (e.loadable ? "loadable" : "listed"));
    return lines;
}

/** Points the home folder somewhere else while it lives. */
class ScopedHome final
{
public:
    // previous is set before the body runs and holds its own copy, as the text getenv points to
    // may not survive the setenv. The environment belongs to the whole process, so no other thread
    // should be using it meanwhile.
    explicit ScopedHome (const juce::File& home) : previous (std::getenv ("HOME"))
    {
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }
    ~ScopedHome()
    {
        // An unset HOME and an empty one both arrive here as an empty string, and both are
        // restored as unset.
        if (previous.isNotEmpty())
            ::setenv ("HOME", previous.toRawUTF8(), 1);
        else
            ::unsetenv ("HOME");
    }

private:
    juce::String previous;
};
} // namespace

TEST (PresetListing, FactoryProgramsWithNamesComeFirst)
{
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);
    const auto list = collectPresets (*ffbs, describedAs ("FxFfbs", "Nobody"), PresetRoots {});
    ASSERT_EQ (list.size(), 4u);
    // Program 3 is left out, and "Dark" keeps its own number 4 instead of its position in the
    // list, since the number is what selects the program. The size check above keeps the loop
    // within these four.
    const int indexes[] = { 0, 1, 2, 4 };
    for (size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ (list[i].source, "factory");
        EXPECT_EQ (list[i].program_index, indexes[i]);
        EXPECT_TRUE (list[i].loadable);
    }
    // Compared as text, so the order of the properties counts too. Factory entries have neither
    // "file" nor "category".
    EXPECT_EQ (juce::JSON::toString (presetsToJson (list), true),
               R"([{"name": "Init", "source": "factory", "program_index": 0, "loadable": true}, )"
               R"({"name": "Warm", "source": "factory", "program_index": 1, "loadable": true}, )"
               R"({"name": "Bright", "source": "factory", "program_index": 2, "loadable": true}, )"
               R"({"name": "Dark", "source": "factory", "program_index": 4, "loadable": true}])");
}

TEST (PresetListing, UserPresetsAreFoundUnderTheirVendorAndPluginFolders)
{
    test::TemporaryFolder root;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    // The search goes root, maker, plug-in, "Presets"; the folders below that become the category,
    // so this one is in "Mastering" and Low in "Mastering/Deep".
    const auto air = root.write ("Beta/Alpha/Presets/Mastering/Air.vstpreset", "vst3 preset bytes");
    root.write ("Beta/Alpha/Presets/Mastering/Air.aupreset", "<plist/>");      // same name, not loadable: the vstpreset wins
    root.write ("Beta/Alpha/Presets/Mastering/Deep/Low.vstpreset", "x");
    root.write ("Beta/Alpha/Presets/Top.aupreset", "<plist/>");
    root.write ("Beta/Alpha/Presets/Top.vstpreset", "x");
    // Of the two loadable files the vpreset is kept, which is why Twin is listed with the source
    // "vendor" although it lies under a search root.
    root.write ("Beta/Alpha/Presets/Twin.vpreset", "<Preset/>");
    root.write ("Beta/Alpha/Presets/Twin.vstpreset", "x");                      // a second loadable one is dropped
    // Neither of these two may show up: a folder of this name is passed over even inside the
    // plug-in's own presets, and Gamma is another plug-in of the same maker.
    root.write ("Beta/Alpha/Presets/Audio Music Apps/Skip.vstpreset", "x");
    root.write ("Beta/Gamma/Presets/Other.vstpreset", "x");

    const auto description = describedAs ("Alpha", "Beta");
    const auto list = collectPresets (*gain, description, searchingOnly (root.get()));
    EXPECT_EQ (summary (list), juce::StringArray ({ "Air|user|Mastering|loadable", "Low|user|Mastering/Deep|loadable",
                                                    "Top|user||loadable", "Twin|vendor||loadable" }));

    const auto json = presetsToJson (list);
    ASSERT_EQ (json.size(), 4); // the fixture's one program has no name
    EXPECT_EQ (json[0]["file"].toString(), air.getFullPathName());
    EXPECT_EQ (json[0]["category"].toString(), "Mastering");
    // File entries carry no program index; a missing property reads as a void var.
    EXPECT_EQ ((int) json[0]["program_index"].isVoid(), 1);
    // Top lies directly in "Presets", and its empty category is left out instead of being written
    // as "".
    EXPECT_FALSE (json[2].hasProperty ("category"));
    EXPECT_TRUE (json[3]["file"].toString().endsWith ("Twin.vpreset"));

    // A file deleted after listing loses its "file".
    ASSERT_TRUE (air.deleteFile());
    EXPECT_FALSE (presetsToJson (list)[0].hasProperty ("file"));
}

TEST (PresetListing, VendorAndPluginFoldersAreMatchedLoosely)
{
    test::TemporaryFolder root;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    // Three loose steps in one path: "Beta, Inc." has to lead to "Beta Audio", the extra level
    // "Stereo" has to be looked through, and "Alpha" has to accept "Alpha (Stereo)".
    root.write ("Beta Audio/Stereo/Alpha (Stereo)/Presets/Wide.vstpreset", "x");
    root.write ("Betamax/Alpha/Presets/Wrong.vstpreset", "x"); // sorts after "Beta Audio"

    EXPECT_EQ (summary (collectPresets (*gain, describedAs ("Alpha", "Beta, Inc."), searchingOnly (root.get()))),
               juce::StringArray ("Wide|user||loadable"));

    // Names that are no folder names never lead anywhere else.
    root.write ("Presets/Leak.vstpreset", "x");
    // The two Leak files lie where a careless path would end: from the Beta folder ".." leads to
    // the root's "Presets" and "." to Beta's own. JUCE's getChildFile also takes an absolute path
    // as it stands, hence "/tmp" and "~".
    root.write ("Beta/Presets/Leak.vstpreset", "x");
    for (const auto* name : { "..", ".", "~", "/tmp" })
    {
        SCOPED_TRACE (name);
        EXPECT_TRUE (summary (collectPresets (*gain, describedAs (name, "Beta"), searchingOnly (root.get()))).isEmpty());
    }
    // Without a maker's name the search root itself is never taken for the vendor's folder.
    root.write ("Alpha/Presets/Loose.vstpreset", "x");
    EXPECT_TRUE (summary (collectPresets (*gain, describedAs ("Alpha", ""), searchingOnly (root.get()))).isEmpty());
    // Blanks and a comma count as no maker's name, just like the empty string.
    EXPECT_TRUE (summary (collectPresets (*gain, describedAs ("Alpha", " , "), searchingOnly (root.get()))).isEmpty());
}

TEST (PresetListing, AFileReachedFromTwoFoldersIsListedOnceUnderTheFirst)
{
    test::TemporaryFolder root;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    root.write ("Beta/Alpha/Presets/Mastering/Air.vstpreset", "x");

    auto roots = searchingOnly (root.get());
    // The file is also below the search root, where it would be "user" in the category
    // "Mastering". The vendor folder comes first and its category is counted from Beta/Alpha, so
    // "Presets" becomes part of it.
    roots.vendorFolders = { root.get().getChildFile ("Beta/Alpha") };
    EXPECT_EQ (summary (collectPresets (*gain, describedAs ("Alpha", "Beta"), roots)),
               juce::StringArray ("Air|vendor|Presets/Mastering|loadable"));
}

TEST (PresetListing, OtherFilesAreListedOnlyWhenTheProbeFindsThisPluginsSettingsInThem)
{
    test::TemporaryFolder root;
    auto bank = host (fixtures::kFxBank);
    ASSERT_NE (bank, nullptr);
    // The same text is in .Hidden.txt, so only the leading dot can keep that one out. Notes.txt
    // has a normal name and is left out for its content.
    root.write ("Vendor/Bright.txt", "HVBANK;gain=0.9;mix=0.1;");
    root.write ("Vendor/Short.txt", "HVBANK;gain=0.1;");             // 16 bytes: never examined
    root.write ("Vendor/Notes.txt", "nothing of this plug-in in here");
    root.write ("Vendor/.Hidden.txt", "HVBANK;gain=0.9;mix=0.1;");
    root.write ("Vendor/Bright.json", "HVBANK;gain=0.9;mix=0.1;");
    root.write ("Vendor/Foreign.toy", "NOTOURS;gain=0.9;mix=0.1;");  // a vendor format: listed, not loadable
    // Has the same extension as Foreign.toy but this plug-in's format word, so content decides
    // whether such a file is loadable, not whether it is listed.
    root.write ("Vendor/Soft.toy", "HVBANK;gain=0.3;mix=0.1;");

    PresetRoots roots;
    roots.vendorFolders = { root.get().getChildFile ("Vendor") };
    EXPECT_EQ (summary (collectPresets (*bank, describedAs ("FxBank", "Nobody"), roots)),
               juce::StringArray ({ "Bright|vendor||loadable", "Foreign|vendor||listed", "Soft|vendor||loadable" }));
}

TEST (PresetListing, BundlePresetFoldersAreListedAsTheVendors)
{
    test::TemporaryFolder root;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    const auto bundle = root.get().getChildFile ("Alpha.vst3");
    root.write ("Alpha.vst3/Contents/Resources/Presets/Later.vstpreset", "x");
    root.write ("Alpha.vst3/Contents/Resources/FactoryPresets/Keys/First.vstpreset", "x");

    const auto description = describedAs ("Alpha", "Beta", bundle.getFullPathName());
    // The roots come from the description this time: its file path is the bundle, and that is what
    // has to appear in pluginFiles. Both preset folders inside are then searched, and "Keys" is
    // counted from FactoryPresets.
    const auto roots = presetRoots (description);
    ASSERT_EQ (roots.pluginFiles, std::vector<juce::File> { bundle });
    EXPECT_EQ (summary (collectPresets (*gain, description, roots)),
               juce::StringArray ({ "First|vendor|Keys|loadable", "Later|vendor||loadable" }));
}

TEST (PresetListing, FolderWalksEndInLinkCyclesAndDeepTrees)
{
    test::TemporaryFolder root;
    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    root.write ("Beta/Alpha/Presets/Top.vstpreset", "x");
    const auto presets = root.get().getChildFile ("Beta/Alpha/Presets");
    // In JUCE the object is the target and the argument is the link to create. Loop leads back
    // into its own parent folder and Up to the top of the tree, so a walk that followed links
    // blindly would go round without end.
    ASSERT_TRUE (presets.createSymbolicLink (presets.getChildFile ("Loop"), true));
    ASSERT_TRUE (root.get().createSymbolicLink (presets.getChildFile ("Up"), true));

    juce::String deep ("Beta/Alpha/Presets");
    for (int depth = 1; depth <= 10; ++depth)
    {
        // The path grows with each round, giving D1, D1/D2 and so on, with one file on each of the
        // ten levels.
        deep << "/D" << depth;
        root.write (deep + "/AtDepth" + juce::String (depth) + ".vstpreset", "x");
    }

    const auto names = summary (collectPresets (*gain, describedAs ("Alpha", "Beta"), searchingOnly (root.get())));
    EXPECT_TRUE (names.contains ("Top|user||loadable"));
    // Level 7 has to be reached and level 9 must not be; level 8 is left unchecked, so this test
    // does not fix the exact limit.
    EXPECT_TRUE (names.contains ("AtDepth7|user|D1/D2/D3/D4/D5/D6/D7|loadable"));
    EXPECT_FALSE (names.contains ("AtDepth9|user|D1/D2/D3/D4/D5/D6/D7/D8/D9|loadable"));
    // Each file once, however many links lead to it.
    juce::StringArray distinct (names);
    // false makes the comparison case-sensitive, so names that differ only in case are not taken
    // for repeats.
    distinct.removeDuplicates (false);
    EXPECT_EQ (distinct.size(), names.size());
}

TEST (PresetListing, OnlyRegularFilesAreListedSoAPipeOrADeviceCannotHoldTheListingUp)
{
    test::TemporaryFolder root;
    auto ffbs = host (fixtures::kFxFfbs);
    ASSERT_NE (ffbs, nullptr);
    const auto presets = root.get().getChildFile ("Beta/Alpha/Presets");
    root.write ("Beta/Alpha/Presets/Real.vstpreset", "x");
    const auto elsewhere = root.write ("Elsewhere/Kept.vstpreset", "x");
    // A link to a regular file counts as a regular file and is listed under the link's name. The
    // link below leads to a device and has to be dropped, although its name ends just as well.
    ASSERT_TRUE (elsewhere.createSymbolicLink (presets.getChildFile ("Linked.vstpreset"), true));
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (presets.getChildFile ("Zero.vstpreset"), true));

    // A pipe with bytes waiting and a writer that never closes: whoever reads it to its end waits for ever.
    const auto pipe = presets.getChildFile ("Stuck.ffp");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    // With O_RDWR the open does not wait for a reader on Linux, and the descriptor keeps a writing
    // end open, so a reader never sees the end of the data. O_NONBLOCK keeps the write below from
    // hanging the test.
    const int writer = ::open (pipe.getFullPathName().toRawUTF8(), O_RDWR | O_NONBLOCK);
    ASSERT_GE (writer, 0);
    // The length is given because the bytes contain zeros, where a string function would stop: 4 +
    // 4 + 4 + 6 = 18.
    ASSERT_EQ (::write (writer, "FFBSFQ2x\1\0\0\0preset", 18), 18);

    // Has to run while the writer is still open; once it is closed a reader could reach the end,
    // and the test would prove nothing.
    const auto names = summary (collectPresets (*ffbs, describedAs ("Alpha", "Beta"), searchingOnly (root.get())));
    ::close (writer);
    EXPECT_EQ (names, juce::StringArray ({ "Linked|user||loadable", "Real|user||loadable" }));
}

TEST (PresetListing, AWalkThatStopsAtALimitLogsOneLineNamingTheFolderAndTheLimit)
{
    test::TemporaryFolder root;
    for (const auto* file : { "A/One.vstpreset", "A/B/Two.vstpreset", "A/B/C/Three.vstpreset", "D/Four.vstpreset" })
        root.write (file, "x");
    const auto folder = root.get().getFullPathName();

    // files is the expected number, where 0 means it is not checked. A null limitText means that
    // no limit is reached and nothing may be logged.
    struct Case
    {
        const char* name;
        FolderWalk::Limits limits;
        size_t files;
        const char* limitText;
    };
    // Limits are depth, then entries. With two levels the walk reaches A, A/B and D but not A/B/C,
    // so Three is missed and three files remain. With three entries the result depends on the
    // order in which the system names them, so only the log line is checked.
    const Case cases[] = {
        { "within the limits", {}, 4, nullptr },
        { "too deep", { 2, 1000 }, 3, "2 levels" },
        { "too many entries", { 8, 3 }, 0, "3 entries" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Made anew for each case, since a case expects exactly one line or none.
        const test::LogCapture log;
        const auto files = FolderWalk::filesBelow (root.get(), c.limits);
        if (c.limitText == nullptr)
        {
            EXPECT_EQ (files.size(), c.files);
            EXPECT_EQ (log.countStartingWith ("[FolderWalk]"), 0);
            continue;
        }
        if (c.files > 0)
        {
            EXPECT_EQ (files.size(), c.files);
        }
        ASSERT_EQ (log.countStartingWith ("[FolderWalk]"), 1) << log.lines().joinIntoString ("\n");
        EXPECT_TRUE (log.lines()[0].contains (folder));
        EXPECT_TRUE (log.lines()[0].contains (c.limitText)) << log.lines()[0];
    }

    const test::LogCapture log;
    // The root has two subfolders, A and D; with room for one entry a single folder comes back,
    // and the cut is logged just as for files.
    EXPECT_EQ (FolderWalk::subfolders (root.get(), { 8, 1 }).size(), 1u);
    ASSERT_EQ (log.countStartingWith ("[FolderWalk]"), 1);
    EXPECT_TRUE (log.lines()[0].contains (folder) && log.lines()[0].contains ("1 entries"));
}

TEST (PresetListing, ListsAreCachedUntilAWatchedFolderChanges)
{
    test::TemporaryFolder home;
    // Has to come before the first call that works out the standard folders, which lie under HOME.
    const ScopedHome scopedHome (home.get());
    // An assertion that ends the test, so that nothing further runs against the real home folder
    // if the redirection did not work.
    ASSERT_EQ (standardPresetRoots().front(), home.get().getChildFile (".vst3/presets"));

    auto gain = host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    home.write (".vst3/presets/Beta/Alpha/Presets/Keys/Soft/One.vstpreset", "x");
    const auto description = describedAs ("Alpha", "Beta");
    EXPECT_EQ (summary (listPresets (*gain, description)).size(), 1);

    // Deep inside, nothing watched changes: the cached list stands.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    home.write (".vst3/presets/Beta/Alpha/Presets/Keys/Soft/Two.vstpreset", "x");
    EXPECT_EQ (summary (listPresets (*gain, description)).size(), 1);
    EXPECT_EQ (summary (collectPresets (*gain, description, presetRoots (description))).size(), 1);

    // A file added directly in a watched folder makes the next call scan again.
    home.write (".vst3/presets/Beta/Alpha/Presets/Three.vstpreset", "x");
    // Three and not two: the new scan also picks up Two.vstpreset, which the cached list did not
    // show.
    EXPECT_EQ (summary (listPresets (*gain, description)).size(), 3);

    // The same plug-in under another version is another list.
    auto another = description;
    another.version = "other";
    EXPECT_EQ (summary (listPresets (*gain, another)).size(), 3);
}

TEST (PresetListing, VendorRulesPointAtTheirFoldersUnderHome)
{
    test::TemporaryFolder home;
    home.write ("Documents/FabFilter/Presets/Pro-Q 3/Bass/Tight.ffp", "x");
    // A near miss beside the exact folder: "ProQ3" exists and holds a file, yet it must not be
    // returned when "Pro-Q 3" is there.
    home.write ("Documents/FabFilter/Presets/ProQ3/x", "x");
    home.write ("Documents/Native Instruments/User Content/Pro-Q 3/Mine.nksf", "x");

    // Gives paths relative to home in the order returned, so the tests check the order of the
    // rules too. Home is passed in as an argument, so HOME need not be changed here.
    const auto folders = [&home] (const char* name, const char* maker)
    {
        juce::StringArray paths;
        for (const auto& folder : vendorPresetFolders (describedAs (name, maker), home.get()))
            paths.add (folder.getRelativePathFrom (home.get()));
        return paths;
    };
    EXPECT_EQ (folders ("Pro-Q 3", "FabFilter"),
               juce::StringArray ({ "Documents/FabFilter/Presets/Pro-Q 3", "Documents/Native Instruments/User Content/Pro-Q 3" }));
    // Loose matches: a folder that contains the name, else one of five or more characters that begins it.
    EXPECT_EQ (folders ("Pro-Q 3 (Mono)", "FabFilter Software"),
               juce::StringArray ({ "Documents/FabFilter/Presets/Pro-Q 3", "Documents/Native Instruments/User Content/Pro-Q 3" }));
    // "Q 3" is only three characters, which is enough when the folder contains the name; the
    // minimum of five applies to a folder that begins the name. The maker is matched without
    // regard to case.
    EXPECT_EQ (folders ("Q 3", "fabfilter"), juce::StringArray ({ "Documents/FabFilter/Presets/Pro-Q 3",
                                                                 "Documents/Native Instruments/User Content/Pro-Q 3" }));
    // One of the two folders is offered whoever the maker is, the other only for its own maker.
    EXPECT_TRUE (folders ("Pro-Q 3", "Other").contains ("Documents/Native Instruments/User Content/Pro-Q 3"));
    EXPECT_FALSE (folders ("Pro-Q 3", "Other").contains ("Documents/FabFilter/Presets/Pro-Q 3"));
    // An empty name is contained in every folder name, so it has to be ruled out before any loose
    // matching.
    EXPECT_TRUE (folders ("", "FabFilter").isEmpty());
    // Outer blanks go, the text is cut at the comma and put in lower case; in the next line the
    // general word "Records" goes as well.
    EXPECT_EQ (vendorKey ("  iZotope, Inc."), "izotope");
    EXPECT_EQ (vendorKey ("Xfer Records"), "xfer");
}

TEST (PresetListing, SourceGuessesAreWrittenInOrder)
{
    // No labels give an empty array, not null. The confidences 0.75 and 0.25 are exact in binary,
    // so their printed form cannot vary by rounding.
    EXPECT_EQ (juce::JSON::toString (labelsToJson ({}), true), "[]");
    EXPECT_EQ (juce::JSON::toString (labelsToJson ({ { "vocal", 0.75 }, { "drums", 0.25 } }), true),
               R"([{"label": "vocal", "confidence": 0.75}, {"label": "drums", "confidence": 0.25}])");
}
} // namespace morlex
