/*
 * Runs the preset tools end to end through a catalogue scene: one pair of tests covers the presets
 * a plug-in brings, the last one covers whole racks saved as files. Each test makes a plug-in
 * known first, because the tools take its catalogue id, and then compares answers, revision,
 * activity texts and chain state after each step. The steps within a test build on one another, so
 * the expected revisions and undo counts depend on the calls before them.
 */
#include "CatalogueScene.h"

#include "rack/state/RackPresets.h"

#include <cstdlib>

namespace morlex
{
using test::CatalogueScene;

namespace
{
// The var must hold an array, since getArray() gives null for other values and is dereferenced
// here. An empty array gives an empty text, which is what the case with an offset past the end
// expects.
juce::String namesOf (const juce::var& presets)
{
    juce::StringArray names;
    for (const auto& preset : *presets.getArray())
        names.add (preset["name"].toString());
    return names.joinIntoString (",");
}
} // namespace

TEST (PresetTools, ListPresetsPagesAndFiltersFromTheRackOrATemporaryInstance)
{
    CatalogueScene scene;
    const auto id = scene.know (fixtures::kFxFfbs);
    const auto ffbs = juce::JSON::toString (id);

    struct Case
    {
        juce::String extra;
        const char* names;
        int total;
        const char* nextOffset; // JSON text
    };
    // The next offset is JSON null once a page reaches the total: limit 2 from offset 0 answers 2,
    // while limit 2 from offset 2 ends at 4 of 4 and answers null. The offset given as text and
    // the query with spaces and capitals must be read like their plain forms.
    const Case cases[] = {
        { "", "Init,Warm,Bright,Dark", 4, "null" },
        { ", \"limit\": 2", "Init,Warm", 4, "2" },
        { ", \"limit\": 2, \"offset\": \"2\"", "Bright,Dark", 4, "null" },
        { ", \"offset\": 9", "", 4, "null" },
        { ", \"query\": \" AR \"", "Warm,Dark", 2, "null" },
    };
    // The order matters: the first round needs an empty chain, and the plug-in loaded for the
    // second round stays in slot 0 until the scene ends. Both rounds must give identical answers.
    for (const auto loaded : { false, true })
    {
        if (loaded)
            scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + ffbs + "}");
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (loaded ? "in the rack" : "temporary") + c.extra);
            const auto result = scene.succeed ("list_presets", "{\"plugin_id\": " + ffbs + c.extra + "}");
            EXPECT_EQ (namesOf (result["presets"]), c.names);
            EXPECT_EQ ((int) result["total"], c.total);
            EXPECT_EQ (toJsonText (result["next_offset"]), c.nextOffset);
            EXPECT_EQ (result["plugin_id"].toString(), id);
        }
    }
    for (const auto* bad : { ", \"limit\": 0", ", \"limit\": 201", ", \"offset\": -1", ", \"limit\": 2.5" })
        EXPECT_TRUE (scene.fail ("list_presets", "{\"plugin_id\": " + ffbs + bad + "}").contains ("must be an integer")) << bad;
    EXPECT_EQ (scene.fail ("list_presets", "{}"), "plugin_id is required");
    EXPECT_EQ (scene.fail ("list_presets", R"({"plugin_id": "FxFfbs"})"), "unknown plugin_id: FxFfbs");
}

TEST (PresetTools, LoadPresetByNameAnswersWhatItChangedAndIsUndoable)
{
    CatalogueScene scene;
    const auto ffbs = juce::JSON::toString (scene.know (fixtures::kFxFfbs));
    scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + ffbs + "}");
    const auto programBefore = scene.chain.processorAt (0)->getCurrentProgram();

    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 0})"), "preset is required");
    EXPECT_EQ (scene.fail ("load_preset", R"({"preset": "Warm"})"), "slot is required and must be an integer");
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": -1, "preset": "Warm"})"), "slot must be 0 or greater");
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 1, "preset": "Warm"})"), "no plugin in slot 1");
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 0, "preset": "Cold"})"),
               "preset not found: Cold (available: Init, Warm, Bright, Dark)");
    // Loading the plug-in took the revision to 2, and the five refused calls above must not have
    // raised it.
    EXPECT_EQ (scene.revision(), 2);

    // The name matches whatever its case, and the answer gives the plug-in's own spelling, "Warm".
    const auto result = scene.succeed ("load_preset", R"({"slot": 0, "preset": "warm", "expect_revision": 2})");
    EXPECT_EQ (result["preset"].toString(), "Warm");
    // Without "full" the answer lists just the parameters that changed, so the list and the count
    // must agree.
    EXPECT_EQ ((int) result["changed_count"], result["params"].size());
    EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "Warm");
    EXPECT_EQ (scene.activityTexts()[1], "loaded preset Warm on FxFfbs");
    EXPECT_EQ (scene.revision(), 3);

    // The preset is already in force, so nothing differs and the list is empty; with "full" the
    // next call lists the unchanged parameters as well.
    const auto again = scene.succeed ("load_preset", R"({"slot": 0, "preset": "Warm"})");
    EXPECT_EQ ((int) again["changed_count"], 0);
    EXPECT_EQ (again["params"].size(), 0);
    const auto full = scene.succeed ("load_preset", R"({"slot": 0, "preset": "Warm", "full": true})");
    EXPECT_EQ (full["params"].size(), (int) full["param_count"]);

    // Three undos match the three successful load_preset calls, as the two that changed no
    // parameter also made a step. Were there fewer steps, the third undo would take the plug-in
    // itself out and slot 0 would be empty below.
    for (int i = 0; i < 3; ++i)
        scene.succeed ("undo");
    EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "");
    EXPECT_EQ (scene.chain.processorAt (0)->getCurrentProgram(), programBefore);
}

TEST (RackPresetTools, SaveListAndLoadWithRefusedNamesAndOverwrite)
{
    CatalogueScene scene;
    // The folder must be named in the environment before the first rack preset call, so that the
    // test starts with no saved presets and leaves none among the user's own.
    test::TemporaryFolder presets;
    ::setenv ("MORLEX_RACK_PRESET_DIR", presets.get().getFullPathName().toRawUTF8(), 1);
    const auto gain = juce::JSON::toString (scene.know (fixtures::kFxGain));

    EXPECT_EQ (scene.fail ("load_rack_preset", R"({"name": "Drums"})"), "rack preset not found: Drums (no rack presets are saved yet)");
    EXPECT_EQ (scene.succeed ("list_rack_presets")["presets"].size(), 0);
    scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + gain + "}");
    scene.succeed ("chain_edit", R"({"output_gain_db": -3})");

    EXPECT_EQ (scene.fail ("save_rack_preset", R"({"name": "  "})"), "name required");
    // Outer spaces are trimmed, but the answer keeps the punctuation that the listing further down
    // no longer shows.
    auto saved = scene.succeed ("save_rack_preset", R"({"name": "  Drums: #2 "})");
    EXPECT_EQ (saved["name"].toString(), "Drums: #2");
    EXPECT_FALSE ((bool) saved["overwritten"]);
    EXPECT_TRUE (juce::File (saved["file"].toString()).existsAsFile());
    for (const auto* args : { R"({"name": "Drums: #2"})", R"({"name": "Drums: #2", "overwrite": false})" })
        EXPECT_EQ (scene.fail ("save_rack_preset", args),
                   "rack preset \"Drums: #2\" already exists; pass overwrite: true to replace it or choose another name");
    saved = scene.succeed ("save_rack_preset", R"({"name": "Drums: #2", "overwrite": true})");
    EXPECT_TRUE ((bool) saved["overwritten"]);
    scene.succeed ("save_rack_preset", R"({"name": "Bass"})");
    scene.succeed ("save_rack_preset", R"({"name": "amp"})");
    // The order ignores case, so "amp" comes before "Bass", and "Drums: #2" is listed as "Drums
    // 2", without the colon and the hash sign.
    EXPECT_EQ (toJsonText (scene.succeed ("list_rack_presets")["presets"]),
               R"([{"name": "amp"}, {"name": "Bass"}, {"name": "Drums 2"}])");
    EXPECT_EQ (scene.fail ("load_rack_preset", R"({"name": "Keys"})"),
               "rack preset not found: Keys (available: amp, Bass, Drums 2)");
    EXPECT_EQ (scene.fail ("load_rack_preset", "{}"), "name is required (list_rack_presets names the saved rack presets)");

    scene.succeed ("chain_edit", R"({"unload_slot": 0})");
    scene.succeed ("chain_edit", R"({"output_gain_db": 0})");
    // Read after the two edits that emptied the rack, so the rise by one checked below belongs to
    // the load alone, although it brings back both a slot and the output gain.
    const auto revision = scene.revision();
    const auto loaded = scene.succeed ("load_rack_preset", R"({"name": " Bass ", "expect_revision": 1})");
    EXPECT_EQ (loaded["name"].toString(), "Bass");
    EXPECT_EQ (loaded["restore_errors"].size(), 0);
    EXPECT_EQ (scene.chain.size(), 1);
    EXPECT_FLOAT_EQ (scene.chain.getOutputGainDb(), -3.0f);
    EXPECT_EQ (scene.revision(), revision + 1) << "a stale expect_revision does not stop it";
    EXPECT_EQ (scene.activityTexts()[scene.activityTexts().size() - 1], "loaded rack preset Bass");

    // A single undo takes back the slot and the gain together, which shows that the load is one
    // step.
    scene.succeed ("undo");
    EXPECT_EQ (scene.chain.size(), 0);
    EXPECT_FLOAT_EQ (scene.chain.getOutputGainDb(), 0.0f);

    ::setenv ("MORLEX_RACK_PRESET_DIR", "relative/presets", 1);
    for (const auto* tool : { "save_rack_preset", "list_rack_presets", "load_rack_preset" })
        EXPECT_EQ (scene.fail (tool, R"({"name": "Bass"})"),
                   "rack preset directory override MORLEX_RACK_PRESET_DIR is not an absolute path") << tool;
    ::unsetenv ("MORLEX_RACK_PRESET_DIR");
}
} // namespace morlex
