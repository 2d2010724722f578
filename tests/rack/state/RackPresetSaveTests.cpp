/*
 * Saves racks of real hosted plug-ins as preset files, then lists, reads and loads them back. The
 * full path runs from a chain through saveRackPreset, listRackPresets and readRackPreset to
 * applyRackPreset on a second chain, whose audio must match the first. The other tests turn on the
 * difference between a preset's name, stored in the file, and its file name, which drops some
 * characters: two names can share one file, and the stored name decides whether a save may replace
 * it. A refused save returns an empty path, sets the error and leaves the file as it was.
 */
#include "rack/state/RackPresets.h"

#include "RackStateScene.h"
#include "support/ScratchSpace.h"
#include "rack/state/RackDocument.h"

namespace morlex
{
namespace
{
// A chain with a data folder of its own. root comes before dataDir because the override takes its
// path from it.
struct PresetScene : test::RackStateScene
{
    test::TemporaryFolder root;
    test::ScopedEnvironment dataDir { "MORLEX_DATA_DIR", root.get().getFullPathName() };
    // Unset, so that presets go to RackPresets in the data folder, which is what folder() returns.
    test::ScopedEnvironment presetDir { "MORLEX_RACK_PRESET_DIR", std::nullopt };

    juce::File folder() const { return root / "RackPresets"; }
};
} // namespace

TEST (RackPresetSave, ARackSavedUnderAnAwkwardNameListsReadsAndLoadsBack)
{
    PresetScene scene;
    scene.add (fixtures::kFxGain);
    scene.add (fixtures::kFxLatency);
    scene.parameter (0, "Gain").setValueNotifyingHost (0.7f);
    scene.chain.setPresetName (0, "Punchy");
    scene.chain.setPresetEdited (0, true);
    scene.chain.setOutputGainDb (-1.5f);
    // Rendered before the save, as the reference for the chain that loads the preset.
    const auto audio = scene.render();

    juce::String error;
    const auto path = saveRackPreset (scene.chain, "Drums: #2", error);
    EXPECT_EQ (error, "");
    EXPECT_EQ (path, scene.folder().getChildFile ("Drums 2.morlex.json").getFullPathName());
    // The list gives the stored name; the file name alone would give "Drums 2".
    EXPECT_EQ (listRackPresets(), juce::StringArray ({ "Drums: #2" }));

    const auto text = juce::File (path).loadFileAsString();
    EXPECT_TRUE (text.containsChar ('\n'));
    // Both names map to "Drums 2.morlex.json", so either one reads the preset. Saving is stricter:
    // under "Drums 2" it would be refused.
    for (const auto* name : { "Drums: #2", "Drums 2" })
    {
        SCOPED_TRACE (name);
        const auto preset = readRackPreset (name, error);
        EXPECT_EQ (error, "");
        EXPECT_EQ (preset["name"].toString(), "Drums: #2");
        EXPECT_EQ ((int) preset["version"], 1);
        EXPECT_EQ (preset.getDynamicObject()->getProperties().getName (0).toString(), "version");
    }

    const auto preset = readRackPreset ("Drums 2", error);
    const auto& first = preset["slots"][0];
    // The params entry holds the display text of the value 0.7, not the number. The index 0 relies
    // on "Gain" being the fixture's first parameter.
    EXPECT_EQ (first["params"]["Gain"].toString(), scene.chain.processorAt (0)->getParameters()[0]->getText (0.7f, 64));
    EXPECT_TRUE (first["exact_params"].isObject());
    EXPECT_TRUE ((bool) first["preset_edited"]);

    test::RackStateScene other;
    // An empty list means that no slot had anything to report.
    EXPECT_TRUE (applyRackPreset (other.chain, preset, {}).isEmpty());
    EXPECT_TRUE (test::sameAudio (other.render(), audio));
    EXPECT_EQ (other.chain.slotInfos()[0].presetName, "Punchy");
}

TEST (RackPresetSave, PlaceholdersAreSavedAsTheyWereAndTheVersionFollowsTheSlotCount)
{
    PresetScene scene;
    // The key "future" stands for data this code does not know, which must come through a save
    // unchanged.
    const auto kept = juce::JSON::parse (R"({"plugin": "", "preset_name": "x", "future": {"deep": [1, 2]}})");
    // Eight slots still give version 1 and the ninth makes it version 2. The chain is kept between
    // the passes, so the second adds one slot to the eight.
    for (const auto& [count, version] : { std::pair { 8, 1 }, std::pair { 9, 2 } })
    {
        SCOPED_TRACE (count);
        while (scene.chain.size() < count)
            scene.chain.insertSlot (scene.chain.makePlaceholder ({}, kept, "missing", false), 0);

        const auto preset = rackPresetJson (scene.chain, "Held");
        EXPECT_EQ ((int) preset["version"], version);
        EXPECT_EQ (preset["slots"].size(), count);
        // Compared as text because two juce::var objects are equal only when they share the same
        // instance.
        EXPECT_EQ (juce::JSON::toString (preset["slots"][count - 1]), juce::JSON::toString (kept));
    }
}

TEST (RackPresetSave, TheSameNameInOtherLettersReplacesItsPresetButAnotherNameOfTheSameFileNever)
{
    PresetScene scene;
    scene.add (fixtures::kFxGain);

    juce::String error;
    const auto path = saveRackPreset (scene.chain, "Drums: #2", error);
    ASSERT_EQ (error, "");
    ASSERT_EQ (listRackPresets(), juce::StringArray ({ "Drums: #2" }));

    // Letter case aside it is the same preset: the file takes the new spelling.
    scene.chain.setOutputGainDb (-3.0f);
    EXPECT_EQ (saveRackPreset (scene.chain, "drums: #2", error), path);
    EXPECT_EQ (error, "");
    EXPECT_EQ (listRackPresets(), juce::StringArray ({ "drums: #2" }));
    // The old spelling still finds the file, and the gain shows that the second save replaced the
    // content as well as the name.
    EXPECT_DOUBLE_EQ ((double) readRackPreset ("Drums: #2", error)["output_gain_db"], -3.0);

    // Another name that maps to the same file is another preset: it never takes the file.
    const auto kept = juce::File (path).loadFileAsString();
    // A gain the file does not hold, so a save that wrongly went through would change its text.
    scene.chain.setOutputGainDb (-6.0f);
    for (const auto* other : { "Drums 2", "Drums/ 2", "Drums\\ 2" })
    {
        SCOPED_TRACE (other);
        // Makes sure the names really do meet in one file; otherwise the refusal below would prove
        // nothing.
        EXPECT_EQ (rackPresetFile (other).getFullPathName(), path);
        EXPECT_EQ (saveRackPreset (scene.chain, other, error), "");
        EXPECT_EQ (error, "rack preset \"" + juce::String (other)
                              + "\" would be saved as \"Drums 2.morlex.json\", which holds the rack preset \"drums: #2\"; choose another name");
    }
    EXPECT_EQ (juce::File (path).loadFileAsString(), kept);
    EXPECT_EQ (listRackPresets(), juce::StringArray ({ "drums: #2" }));
}

TEST (RackPresetSave, EachPresetIsListedUnderTheNameItWasSavedWithAndLoadsByIt)
{
    PresetScene scene;
    scene.add (fixtures::kFxGain);
    // 18 times 17 characters is 306, cut to 300. That is longer than the 255 bytes common Linux
    // file systems allow for a file name, so only the stored name can give it back whole, with the
    // space it ends in.
    const auto longName = juce::String::repeatedString ("Long vocal chain ", 18).substring (0, 300);
    const auto accented = juce::String::fromUTF8 ("caf\xc3\xa9 / 2");
    for (const auto& name : { juce::String ("<b>bold</b>"), longName, juce::String ("Vocal \"Warm\" & dry"), accented })
    {
        juce::String error;
        SCOPED_TRACE (name);
        EXPECT_NE (saveRackPreset (scene.chain, name, error), "");
        EXPECT_EQ (error, "");
    }
    // Files the list can only name by their file names: one renamed by hand, whose name would
    // load another file; one without a name; one that is no JSON.
    auto renamed = scene.folder().getChildFile ("Bold by hand.morlex.json");
    // "<b>bold</b>" loses its brackets and slash and is saved as "bboldb". The copy still stores
    // that name, which leads to the first file, so the list must call the copy "Bold by hand".
    scene.folder().getChildFile ("bboldb.morlex.json").copyFileTo (renamed);
    // The stored name is a number, not text, so the file name is used.
    scene.folder().getChildFile ("Nameless.morlex.json").replaceWithText (R"({"version": 1, "name": 7, "slots": []})");
    scene.folder().getChildFile ("Broken.morlex.json").replaceWithText ("{");

    const auto names = [] (std::initializer_list<juce::String> list)
    {
        juce::StringArray array;
        for (const auto& name : list)
            array.add (name);
        return array;
    };
    const auto listed = listRackPresets();
    EXPECT_EQ (listed, names ({ "<b>bold</b>", "Bold by hand", "Broken", accented, longName, "Nameless", "Vocal \"Warm\" & dry" }));
    for (const auto& name : listed)
    {
        SCOPED_TRACE (name);
        juce::String error;
        // Listed, yet not readable as a preset, so it is the one name left out of the loading
        // check.
        if (name == "Broken")
            continue;
        EXPECT_TRUE (readRackPreset (name, error).isObject()) << error;
    }

    // A file that changes is read again; one that goes leaves the list.
    juce::String error;
    ASSERT_TRUE (scene.folder().getChildFile ("bboldb.morlex.json").replaceWithText (R"({"version": 1, "name": "bboldb", "slots": []})"));
    renamed.deleteFile();
    EXPECT_EQ (listRackPresets(), names ({ "bboldb", "Broken", accented, longName, "Nameless", "Vocal \"Warm\" & dry" }));
}

TEST (RackPresetSave, NamesThatBecomeEmptyOrCollideAreRefusedAndTheOldPresetStays)
{
    PresetScene scene;
    scene.add (fixtures::kFxGain);

    juce::String error;
    const auto path = saveRackPreset (scene.chain, "ab", error);
    ASSERT_EQ (error, "");
    const auto saved = juce::File (path).loadFileAsString();

    // Changes the rack after the save, so that the file would differ if either refused name were
    // written.
    scene.chain.setOutputGainDb (6.0f);
    EXPECT_EQ (saveRackPreset (scene.chain, "a:b", error), "");
    EXPECT_EQ (error, "rack preset \"a:b\" would be saved as \"ab.morlex.json\", which holds the rack preset \"ab\"; choose another name");
    EXPECT_EQ (saveRackPreset (scene.chain, ":|?", error), "");
    EXPECT_EQ (error, "rack preset name \":|?\" has no characters that a file name can hold; choose another name");
    EXPECT_EQ (juce::File (path).loadFileAsString(), saved);
    EXPECT_EQ (listRackPresets(), juce::StringArray ({ "ab" }));

    EXPECT_EQ (saveRackPreset (scene.chain, "ab", error), path); // the same name overwrites
    // The changed gain does reach the file now, so the equality above showed a refusal and not two
    // identical saves.
    EXPECT_NE (juce::File (path).loadFileAsString(), saved);

    // Set last because the saves above need the default folder. From here on there is no folder,
    // so even a name that was just saved is refused.
    const test::ScopedEnvironment relative ("MORLEX_RACK_PRESET_DIR", juce::String ("relative"));
    EXPECT_EQ (saveRackPreset (scene.chain, "ab", error), "");
    EXPECT_EQ (error, "no rack preset directory");
}
} // namespace morlex
