/*
 * Runs the rack preset functions on real files in temporary folders: where presets live, how names
 * become file names, which contents are accepted and what a write leaves on disk. The folder
 * depends on two environment variables that change from test to test within one process, so the
 * functions have to read them when called and not keep an earlier answer. Failures come back as a
 * void value, an empty File or a message, and the wording of the messages is compared too.
 */
#include "rack/state/RackPresets.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
/** A preset folder of its own for one test, named by the override. */
struct PresetFolder
{
    // Must stay the first member: both overrides below take their paths from it, and they are
    // destroyed before it.
    test::TemporaryFolder root;
    test::ScopedEnvironment dataDir { "MORLEX_DATA_DIR", root.get().getFullPathName() };
    test::ScopedEnvironment presetDir { "MORLEX_RACK_PRESET_DIR", (root / "presets").getFullPathName() };

    juce::File file (const juce::String& name) const { return root / "presets" / name; }

    // A failed assertion in here returns from write only; the calling test carries on with the
    // failure recorded.
    void write (const juce::String& fileName, const juce::String& text) const
    {
        file ("").createDirectory();
        ASSERT_TRUE (file (fileName).replaceWithText (text));
    }

    // Takes in folders and files of any name, so a temporary file left by a write shows up
    // whatever it is called. Sorting is needed because the order of a directory listing is not
    // fixed.
    juce::StringArray leftovers() const
    {
        juce::StringArray names;
        for (const auto& f : file ("").findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }
};
} // namespace

TEST (RackPresetFiles, TheFolderIsTheOverrideOrRackPresetsInTheDataFolder)
{
    test::TemporaryFolder root;
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", root.get().getFullPathName());

    {
        // With nullopt there is no override, so the data folder decides the place.
        const test::ScopedEnvironment unset ("MORLEX_RACK_PRESET_DIR", std::nullopt);
        EXPECT_EQ (rackPresetFolderError(), "");
        EXPECT_EQ (rackPresetFolder(), root / "RackPresets");
        // The test never creates this folder itself, so asking for it has to.
        EXPECT_TRUE ((root / "RackPresets").isDirectory());
    }
    {
        const test::ScopedEnvironment absolute ("MORLEX_RACK_PRESET_DIR", (root / "mine").getFullPathName());
        EXPECT_EQ (rackPresetFolder(), root / "mine");
        EXPECT_TRUE ((root / "mine").isDirectory());
    }
}

TEST (RackPresetFiles, ARelativeOverrideSwitchesRackPresetsOff)
{
    test::TemporaryFolder root;
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", root.get().getFullPathName());

    for (const char* value : { "presets", "" })
    {
        SCOPED_TRACE (value);
        const test::ScopedEnvironment relative ("MORLEX_RACK_PRESET_DIR", juce::String (value));
        EXPECT_EQ (rackPresetFolderError(), "rack preset directory override MORLEX_RACK_PRESET_DIR is not an absolute path");
        EXPECT_EQ (rackPresetFolder(), juce::File());
        EXPECT_EQ (rackPresetFile ("Mix"), juce::File());
        EXPECT_TRUE (listRackPresets().isEmpty());

        juce::String error;
        // Reading reports only that the preset was not found; the actual cause has to be asked of
        // rackPresetFolderError.
        EXPECT_TRUE (readRackPreset ("Mix", error).isVoid());
        EXPECT_EQ (error, "rack preset not found: Mix");
    }
    // A bad override must not fall back to the data folder, not even by creating the default
    // folder there.
    EXPECT_FALSE ((root / "RackPresets").exists());
}

TEST (RackPresetFiles, NamesMapToLegalFileNamesAndListBackWithoutTheirSuffix)
{
    PresetFolder folder;
    // The colon and the hash are dropped and the space stays.
    EXPECT_EQ (rackPresetFile ("Drums: #2"), folder.file ("Drums 2.morlex.json"));
    EXPECT_EQ (rackPresetFile ("::#"), juce::File()); // nothing of it is legal

    folder.write ("b.morlex.json", "{}");
    folder.write ("A.morlex.json", "{}");
    folder.write ("Loud.MORLEX.JSON", "{}");
    folder.write ("notes.txt", "{}");
    // Has the right suffix but is a folder, so it must be missing from the list.
    folder.file ("folder.morlex.json").createDirectory();

    // The suffix is matched and the names are sorted without regard to case; by character code
    // Loud would come before b.
    EXPECT_EQ (listRackPresets(), juce::StringArray ({ "A", "b", "Loud" }));
    // Where file names are case-sensitive, a path built as Loud.morlex.json would miss this file,
    // so the spelling on disk has to be returned.
    EXPECT_EQ (rackPresetFile ("Loud"), folder.file ("Loud.MORLEX.JSON"));
}

TEST (RackPresetFiles, ReadingKeepsToTheVersionRule)
{
    PresetFolder folder;
    const auto path = folder.file ("p.morlex.json").getFullPathName();
    const auto notPreset = "rack preset \"p\" is not a rack preset file (" + path + ")";
    const auto nested = juce::String::repeatedString ("[", 65) + juce::String::repeatedString ("]", 65);

    // An empty error marks a case that must load. Only a version above 2 gets the message about a
    // newer version; a version of 0, or none, counts as not being a preset. The nested case is
    // otherwise a valid version 1 preset, so only its depth can refuse it.
    const struct { const char* name; juce::String text; juce::String error; } cases[] = {
        { "version 1", R"({"version": 1, "name": "p", "slots": []})", "" },
        { "version 2", R"({"version": 2, "slots": [{}]})", "" },
        { "version as text", R"({"version": "1", "slots": []})", "" },
        { "version 3", R"({"version": 3, "slots": []})", "rack preset \"p\" was saved by a newer Halvardin (version 3)" },
        { "version 0", R"({"version": 0, "slots": []})", notPreset },
        { "no version", R"({"slots": []})", notPreset },
        { "no slots", R"({"version": 1})", notPreset },
        { "slots not a list", R"({"version": 1, "slots": {}})", notPreset },
        { "65 nested arrays", R"({"version": 1, "slots": [], "x": )" + nested + "}", notPreset },
        { "not JSON", "version 1", notPreset },
        { "a list", "[1]", notPreset },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        folder.write ("p.morlex.json", c.text);
        // Filled before the call, so the accepted cases prove that success clears the message.
        juce::String error = "stale";
        const auto preset = readRackPreset ("p", error);
        EXPECT_EQ (error, c.error);
        EXPECT_EQ (preset.isObject(), c.error.isEmpty());
    }

    juce::String error;
    EXPECT_TRUE (readRackPreset ("absent", error).isVoid());
    EXPECT_EQ (error, "rack preset not found: absent");
}

TEST (RackPresetFiles, AnAtomicWriteReplacesTheFileOrLeavesItAndNoTemporaryFile)
{
    PresetFolder folder;
    const auto target = folder.file ("Mix.morlex.json");
    folder.write ("Mix.morlex.json", "old");

    // The text holds a two-byte UTF-8 letter and plain line feeds, and both must come back from
    // disk unchanged.
    const auto text = juce::String::fromUTF8 ("{\n  \"na\xc3\xafve\": 1\n}");
    EXPECT_EQ (writeRackPresetAtomically (target, text), "");
    EXPECT_EQ (target.loadFileAsString(), text);
    EXPECT_EQ (folder.leftovers(), juce::StringArray ({ "Mix.morlex.json" }));

    // A folder standing where the file goes cannot be replaced by a file.
    const auto blocked = folder.file ("Blocked.morlex.json");
    ASSERT_TRUE (blocked.createDirectory());
    // Shows that a failed replacement has not emptied or removed the folder on its way.
    ASSERT_TRUE (blocked.getChildFile ("inside").replaceWithText ("kept"));
    EXPECT_EQ (writeRackPresetAtomically (blocked, "{}"),
               "could not write rack preset to " + blocked.getFullPathName() + ": the file could not be replaced");
    EXPECT_EQ (blocked.getChildFile ("inside").loadFileAsString(), "kept");
    EXPECT_EQ (folder.leftovers(), juce::StringArray ({ "Blocked.morlex.json", "Mix.morlex.json" }));

    // The parent folder does not exist, and the write has to fail without creating it. Only the
    // start of the message is compared, so the reason after the path may vary.
    const auto nowhere = folder.file ("missing").getChildFile ("X.morlex.json");
    EXPECT_TRUE (writeRackPresetAtomically (nowhere, "{}").startsWith ("could not write rack preset to " + nowhere.getFullPathName() + ": "));
    EXPECT_FALSE (folder.file ("missing").exists());
}
} // namespace morlex
