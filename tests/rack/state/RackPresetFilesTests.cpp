/*
 * Checks the file side of rack presets: which folder they live in, how a preset name becomes a
 * file name, which files are listed and read, which names are refused, and how a write replaces a
 * file. The functions under test are given no folder; they find it through environment variables,
 * so each test that touches the disk sets its overrides first and keeps them in scope during the
 * calls. Presets are written here as raw text, which lets a test hold content that no rack would
 * save. Errors are compared as whole texts in nearly all cases, so a change of wording fails here
 * too.
 */
#include "rack/state/RackPresets.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace morlex
{
namespace
{
/** A preset folder of its own for one test, named by the override. */
struct PresetFolder
{
    // Must stay the first member: members are initialised in declaration order and both overrides
    // take their paths from it. Destruction runs the other way, so the overrides end before the
    // folder does.
    test::TemporaryFolder root;
    test::ScopedEnvironment dataDir { "MORLEX_DATA_DIR", root.get().getFullPathName() };
    test::ScopedEnvironment presetDir { "MORLEX_RACK_PRESET_DIR", (root / "presets").getFullPathName() };

    // An empty name gives the preset folder itself, which write() and leftovers() rely on.
    juce::File file (const juce::String& name) const { return root / "presets" / name; }

    // A failed ASSERT returns from this function only, so the calling test runs on after it.
    void write (const juce::String& fileName, const juce::String& text) const
    {
        // Constructing a PresetFolder names the folder but does not make it, and replaceWithText
        // does not create parents.
        file ("").createDirectory();
        ASSERT_TRUE (file (fileName).replaceWithText (text));
    }

    // Takes folders and hidden files as well, so a stray temporary file would show, but does not
    // look inside folders. Sorted because the order of a directory scan is not fixed.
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
        // Removes the variable, so one set in the environment of the test run cannot decide the
        // result. An empty string would not do: it counts as an override, as the next test shows.
        const test::ScopedEnvironment unset ("MORLEX_RACK_PRESET_DIR", std::nullopt);
        EXPECT_EQ (rackPresetFolderError(), "");
        EXPECT_EQ (rackPresetFolder(), root / "RackPresets");
        // Nothing in the test creates this folder, so asking for it has to.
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

    // The empty value is set but not absolute, so it must give the same error as "presets" and not
    // fall back to the default folder.
    for (const char* value : { "presets", "" })
    {
        SCOPED_TRACE (value);
        const test::ScopedEnvironment relative ("MORLEX_RACK_PRESET_DIR", juce::String (value));
        EXPECT_EQ (rackPresetFolderError(), "rack preset directory override MORLEX_RACK_PRESET_DIR is not an absolute path");
        EXPECT_EQ (rackPresetFolder(), juce::File());
        EXPECT_EQ (rackPresetFile ("Mix"), juce::File());
        EXPECT_TRUE (listRackPresets().isEmpty());

        juce::String error;
        // With presets switched off, a read reports a missing preset, not the problem with the
        // override.
        EXPECT_TRUE (readRackPreset ("Mix", error).isVoid());
        EXPECT_EQ (error, "rack preset not found: Mix");
    }
    // The default folder must not appear as a fallback either.
    EXPECT_FALSE ((root / "RackPresets").exists());
}

TEST (RackPresetFiles, NamesMapToLegalFileNamesAndListBackWithoutTheirSuffix)
{
    PresetFolder folder;
    // The colon and the hash are dropped and the space stays: "Drums: #2" becomes "Drums 2".
    EXPECT_EQ (rackPresetFile ("Drums: #2"), folder.file ("Drums 2.morlex.json"));
    EXPECT_EQ (rackPresetFile ("::#"), juce::File()); // nothing of it is legal

    folder.write ("b.morlex.json", "{}");
    folder.write ("A.morlex.json", "{}");
    folder.write ("Loud.MORLEX.JSON", "{}");
    folder.write ("notes.txt", "{}");
    folder.file ("folder.morlex.json").createDirectory();
    // Only regular files are presets: no FIFO (which a read would block on), nor a link to one.
    ASSERT_EQ (::mkfifo (folder.file ("pipe.morlex.json").getFullPathName().toRawUTF8(), 0600), 0);
    // The receiver is the target and the argument is the link that gets made.
    ASSERT_TRUE (folder.file ("pipe.morlex.json").createSymbolicLink (folder.file ("to pipe.morlex.json"), false));
    ASSERT_TRUE (folder.file ("A.morlex.json").createSymbolicLink (folder.file ("to A.morlex.json"), false));

    // Sorted without regard to case; plain character order would put "Loud" before "b". Files
    // holding only "{}" are listed too, although they have no version or slots.
    EXPECT_EQ (listRackPresets(), juce::StringArray ({ "A", "b", "Loud", "to A" }));
    // The existing file is found whatever the case of its suffix, so its real path comes back and
    // not "Loud.morlex.json".
    EXPECT_EQ (rackPresetFile ("Loud"), folder.file ("Loud.MORLEX.JSON"));
}

TEST (RackPresetFiles, NamesWithControlsOrNoCharacterOrThatHideTheirFileAreRefused)
{
    const auto character = [] (juce::juce_wchar c) { return juce::String::charToString (c); };
    const juce::String controls = "a rack preset name cannot hold control characters (line breaks, tabs, text direction marks and "
                                  "the like); choose a name without them";
    // Quotes the name as it was typed: ":.hidden" keeps its colon in the message, although the
    // colon is what the file name loses.
    const auto hidden = [] (const juce::String& name)
    {
        return "rack preset name \"" + name + "\" would give its file a name that starts with a dot, which hides it; choose another name";
    };
    struct Case
    {
        const char* name;
        juce::String preset;
        // Empty when the name is accepted.
        juce::String refusal;
    };
    // The no-break space 0xa0 is accepted and sits just past 0x9f, the last refused C1 code, so
    // the two rows pin the end of that range. ".." also starts with a dot but must get the message
    // for only dots, so that check takes precedence.
    const Case cases[] = {
        { "a line feed", "a\nb", controls },
        { "delete", "a" + character (0x7f), controls },
        { "C1: next line", "a" + character (0x85) + "b", controls },
        { "C1: the first", character (0x80), controls },
        { "C1: the last", character (0x9f), controls },
        { "a right-to-left override", "abc" + character (0x202e) + "gpj.exe", controls },
        { "a left-to-right embedding", character (0x202a) + "x", controls },
        { "a pop directional formatting", character (0x202c) + "x", controls },
        { "a left-to-right isolate", character (0x2066) + "x", controls },
        { "a pop directional isolate", "x" + character (0x2069), controls },
        { "a line separator", "a" + character (0x2028) + "b", controls },
        { "a paragraph separator", "a" + character (0x2029) + "b", controls },
        { "a surrogate", juce::String::fromUTF8 ("a\xed\xa0\x80"), controls },
        { "beyond U+10FFFF", juce::String::fromUTF8 ("a\xf4\x90\x80\x80"), controls },
        { "a leading dot", ".hidden", hidden (".hidden") },
        { "a dot once the rest is gone", ":.hidden", hidden (":.hidden") },
        { "only dots", "..", "rack preset name \"..\" is only dots, which a file name cannot be; choose another name" },
        { "a dot inside", "a.b", "" },
        { "a trailing dot", "Mix.", "" },
        { "a no-break space and an accent", "caf" + character (0xe9) + character (0xa0), "" },
        { "characters the file name leaves out", "Drums: #2", "" },
        { "a character beyond the basic plane", character (0x1f3b8), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (rackPresetNameRefusal (c.preset), c.refusal);
    }
}

TEST (RackPresetFiles, ReadingKeepsToTheVersionRule)
{
    PresetFolder folder;
    const auto path = folder.file ("p.morlex.json").getFullPathName();
    const auto notPreset = "rack preset \"p\" is not a rack preset file (" + path + ")";
    // The text around it is a valid version 1 preset, so the depth of the arrays is the only
    // ground for refusal.
    const auto nested = juce::String::repeatedString ("[", 65) + juce::String::repeatedString ("]", 65);

    // Versions 0 and 3 lie just outside the accepted 1 and 2. Only the newer version gets a
    // message of its own; the other failures share one that gives the path.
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
        // A successful read must clear the text left by an earlier call.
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

    // A two-byte character and bare line feeds: a write that changed the encoding or turned "\n"
    // into "\r\n" would not compare equal below.
    const auto text = juce::String::fromUTF8 ("{\n  \"na\xc3\xafve\": 1\n}");
    EXPECT_EQ (writeRackPresetAtomically (target, text), "");
    EXPECT_EQ (target.loadFileAsString(), text);
    EXPECT_EQ (folder.leftovers(), juce::StringArray ({ "Mix.morlex.json" }));

    // A folder standing where the file goes cannot be replaced by a file.
    const auto blocked = folder.file ("Blocked.morlex.json");
    ASSERT_TRUE (blocked.createDirectory());
    // The file inside shows that the folder was not emptied or deleted to make room.
    ASSERT_TRUE (blocked.getChildFile ("inside").replaceWithText ("kept"));
    EXPECT_EQ (writeRackPresetAtomically (blocked, "{}"),
               "could not write rack preset to " + blocked.getFullPathName() + ": the file could not be replaced");
    EXPECT_EQ (blocked.getChildFile ("inside").loadFileAsString(), "kept");
    EXPECT_EQ (folder.leftovers(), juce::StringArray ({ "Blocked.morlex.json", "Mix.morlex.json" }));

    const auto nowhere = folder.file ("missing").getChildFile ("X.morlex.json");
    // Only the start is compared, as the reason after the colon is left open. The write must not
    // create the missing parent folder.
    EXPECT_TRUE (writeRackPresetAtomically (nowhere, "{}").startsWith ("could not write rack preset to " + nowhere.getFullPathName() + ": "));
    EXPECT_FALSE (folder.file ("missing").exists());
}
} // namespace morlex
