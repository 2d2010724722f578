/*
 * Exercises the tools that list and load plug-in presets and those that save, list and load whole
 * racks. CatalogueScene supplies plug-in ids, the chain, rendered audio and the undo history, so a
 * load is judged by its answer, by the parameter and sound it produces, and by whether undo brings
 * the earlier state back. The helpers build preset bytes from a plug-in set to a known Gain, which
 * the vendor file test writes into bundles of its own before it lists them. Rack presets go to a
 * temporary folder named by an environment variable.
 */
#include "agent/CatalogueScene.h"
#include "agent/NamesOf.h"

#include "catalogue/StateChunks.h"
#include "rack/state/RackPresets.h"
#include "support/ByteWriter.h"
#include "support/LinkedBundle.h"

#include <cstdlib>
#include <map>

namespace morlex
{
using test::CatalogueScene;
using test::namesOf;

namespace
{
// Matches category and name together, because two presets may share a name in different folders.
// The pointer leads into the given array, so it must not outlive it; null means that there is no
// such entry. The value passed must be an array.
const juce::var* entryNamed (const juce::var& presets, const juce::String& category, const juce::String& name)
{
    for (const auto& preset : *presets.getArray())
        if (preset["name"].toString() == name && preset["category"].toString() == category)
            return &preset;
    return nullptr;
}

/** A fresh instance of the bundle whose Gain is set to the value, or null if it does not load. */
std::unique_ptr<juce::AudioPluginInstance> instanceWithGain (const char* bundle, float gain)
{
    auto instance = test::createPlugin (bundle, 48000.0, 512);
    // A load failure is recorded here and null is returned, so the callers can give back empty
    // bytes instead of using a missing instance.
    EXPECT_NE (instance, nullptr) << bundle;
    if (instance != nullptr)
        test::setParameter (*instance, "Gain", gain);
    return instance;
}

/** The hosting layer's .vstpreset of a fresh instance whose Gain is set to the value. */
juce::MemoryBlock vst3PresetWithGain (const char* bundle, float gain)
{
    const auto instance = instanceWithGain (bundle, gain);
    if (instance == nullptr)
        return {};
    // getExtensions calls back the visit method that fits the instance's format. For a VST3
    // plug-in this copies the preset into bytes; for another format bytes would stay empty.
    struct PresetReader final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { bytes = client.getPreset(); }
        juce::MemoryBlock bytes;
    } reader;
    instance->getExtensions (reader);
    return reader.bytes;
}

/** The plug-in's own state bytes of a fresh instance whose Gain is set to the value. */
juce::MemoryBlock stateWithGain (const char* bundle, float gain)
{
    const auto instance = instanceWithGain (bundle, gain);
    if (instance == nullptr)
        return {};
    // One chunk is expected, which lets the callers wrap it as the complete state. If there is
    // none, the failure is recorded and an empty block is returned.
    const auto chunks = stateChunks (*instance);
    EXPECT_EQ (chunks.size(), 1u);
    return chunks.empty() ? juce::MemoryBlock() : chunks[0].data;
}

// Channel 0 stands for the whole block, which is enough to compare two renders of the same input.
float levelOf (const juce::AudioBuffer<float>& block)
{
    return block.getRMSLevel (0, 0, block.getNumSamples());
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
    // total counts what the query matched, not what the page holds: a limit of 2 still reports 4,
    // and next_offset is 2. The following page ends the list, so next_offset is null. An offset of
    // 9 gives an empty page rather than an error. The query is trimmed and ignores case, so " AR "
    // finds Warm and Dark.
    const Case cases[] = {
        { "", "Init,Warm,Bright,Dark", 4, "null" },
        { ", \"limit\": 2", "Init,Warm", 4, "2" },
        { ", \"limit\": 2, \"offset\": \"2\"", "Bright,Dark", 4, "null" },
        { ", \"offset\": 9", "", 4, "null" },
        { ", \"query\": \" AR \"", "Warm,Dark", 2, "null" },
    };
    // The unloaded round has to come first, since the plug-in stays in the rack once loaded. Both
    // rounds must give the same answers.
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
    // Read before a preset is loaded, so the undo check at the end has the original program to
    // compare with.
    const auto programBefore = scene.chain.processorAt (0)->getCurrentProgram();

    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 0})"), "preset is required");
    EXPECT_EQ (scene.fail ("load_preset", R"({"preset": "Warm"})"), "slot is required and must be an integer");
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": -1, "preset": "Warm"})"), "slot must be 0 or greater");
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 1, "preset": "Warm"})"), "no plugin in slot 1");
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 0, "preset": "Cold"})"),
               "preset not found: Cold (available: Init, Warm, Bright, Dark)");
    EXPECT_EQ (scene.revision(), 2);

    // The plug-in's own spelling is answered, "Warm" for "warm". Loading the plug-in made revision
    // 2, which the refusals above left alone, so expect_revision 2 is still current.
    const auto result = scene.succeed ("load_preset", R"({"slot": 0, "preset": "warm", "expect_revision": 2})");
    EXPECT_EQ (result["preset"].toString(), "Warm");
    // By default params lists just what the preset changed, so its length is the count. With full:
    // true, further down, it lists the plug-in's parameters complete.
    EXPECT_EQ ((int) result["changed_count"], result["params"].size());
    EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "Warm");
    EXPECT_EQ (scene.activityTexts()[1], "loaded preset Warm on FxFfbs");
    EXPECT_EQ (scene.revision(), 3);

    const auto again = scene.succeed ("load_preset", R"({"slot": 0, "preset": "Warm"})");
    EXPECT_EQ ((int) again["changed_count"], 0);
    EXPECT_EQ (again["params"].size(), 0);
    const auto full = scene.succeed ("load_preset", R"({"slot": 0, "preset": "Warm", "full": true})");
    EXPECT_EQ (full["params"].size(), (int) full["param_count"]);

    // Three undos for the three preset loads: a load that changed nothing still leaves a step. The
    // plug-in stays in the slot, with no preset name and its first program.
    for (int i = 0; i < 3; ++i)
        scene.succeed ("undo");
    EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "");
    EXPECT_EQ (scene.chain.processorAt (0)->getCurrentProgram(), programBefore);
}

TEST (PresetTools, VendorPresetFilesAreListedLoadedHeardAndUndone)
{
    // Each plug-in's own bundle brings its presets; these bundles are this test's own.
    test::TemporaryFolder plugins;
    std::map<juce::String, juce::String> bundles; // built bundle -> the test's copy
    // Preset files are written into the bundles below, so the test works on its own and leaves the
    // built ones as they are.
    for (const auto* built : { fixtures::kFxFfbs, fixtures::kFxBank, fixtures::kFxXpst, fixtures::kFxGain })
        bundles[built] = test::linkedBundle (plugins.get(), built);
    const auto presetFile = [&] (const char* built, const juce::String& file)
    { return juce::File (bundles[built]).getChildFile ("Contents/Resources/Presets/" + file); };
    CatalogueScene scene;

    // Builds a VST 2 .fxp file around a state chunk. The size after "CcnK" leaves out that tag and
    // the size field itself: 52 bytes of header remain, plus the state. A state of 100 bytes gives
    // 152, in a file of 160 bytes.
    const auto fxp = [] (const char* id, const juce::MemoryBlock& state)
    {
        const auto size = (juce::uint32) state.getSize();
        return test::ByteWriter().tag ("CcnK").be32 (52 + size).tag ("FPCh").be32 (1).tag (id).be32 (1).be32 (1)
                   .zeros (28).be32 (size).bytes (state).block();
    };
    // The RIFF size is left at 0, so this case also expects the file to load without a usable size
    // there. The state follows in the PCHK chunk, whose length is given.
    const auto nks = [] (const juce::MemoryBlock& state)
    {
        return test::ByteWriter().tag ("RIFF").le32 (0).tag ("NIKS").tag ("PCHK").le32 ((juce::uint32) state.getSize())
                   .bytes (state).block();
    };
    const auto text = [] (const juce::String& t) { return juce::MemoryBlock (t.toRawUTF8(), t.getNumBytesAsUTF8()); };
    // The first of the four numbers is the Gain that the case below expects, 0.7.
    const auto waves = "<PresetChunkXMLTree version=\"2\"><Preset Name=\"Room\" SubComp=\"HVW1\"><PresetHeader>"
                       "<PluginName>FxXpst</PluginName></PresetHeader><PresetData><Parameters Type=\"RealWorld\">"
                       "0.7 0.1 0.2 0 </Parameters></PresetData></Preset></PresetChunkXMLTree>";

    struct Case
    {
        const char* bundle;
        juce::String file;      // below the bundle's preset folder
        juce::MemoryBlock bytes;
        const char* asked;      // the preset argument
        float gain;             // the normalised Gain the preset holds
    };
    // Two presets are called Vocal, so they have to be asked for by folder and name; case does not
    // matter there either. The state of the .fxp and .nksf files comes from FxGain itself, so its
    // bytes are ones that the plug-in produced.
    const Case cases[] = {
        { fixtures::kFxFfbs, "Mixing/Vocal.vstpreset", vst3PresetWithGain (fixtures::kFxFfbs, 0.6f), "mixing/VOCAL", 0.6f },
        { fixtures::kFxFfbs, "Mastering/Vocal.ffp",
          test::ByteWriter().tag ("HvFb").le32 (1).le32 (4).floats ({ 0.9f, 0.1f, 0.2f, 0.0f }).block(), "Mastering/Vocal", 0.9f },
        { fixtures::kFxFfbs, "Soft.vpreset", text (R"(<Preset presetName="Soft" gain="0.3"/>)"), "soft", 0.3f },
        { fixtures::kFxBank, "Loud.toy", text ("HVBANK;gain=0.8;mix=0.1;tone=0.2;locked=0;"), "Loud", 0.8f },
        { fixtures::kFxXpst, "Room.xps", text (waves), "Room", 0.7f },
        { fixtures::kFxGain, "Quiet.fxp", fxp ("Fgan", stateWithGain (fixtures::kFxGain, 0.5f)), "Quiet", 0.5f },
        { fixtures::kFxGain, "Kits/Soft.nksf", nks (stateWithGain (fixtures::kFxGain, 0.3f)), "Kits/Soft", 0.3f },
    };
    // The files are all written before the first listing, so no case depends on a list being
    // refreshed between loads.
    for (const auto& c : cases)
    {
        const auto file = presetFile (c.bundle, c.file);
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithData (c.bytes.getData(), c.bytes.getSize()));
    }
    ASSERT_TRUE (presetFile (fixtures::kFxFfbs, "Mac only.aupreset").replaceWithText ("<plist/>"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        const auto id = juce::JSON::toString (scene.know (bundles[c.bundle]));
        scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + id + "}");

        const auto file = presetFile (c.bundle, c.file);
        const auto listed = scene.succeed ("list_presets", "{\"plugin_id\": " + id + "}");
        // The folder name is the category: "Mixing/Vocal.vstpreset" gives "Mixing", and a file
        // directly in the preset folder gives an empty one.
        const auto category = c.file.containsChar ('/') ? c.file.upToFirstOccurrenceOf ("/", false, false) : juce::String();
        const auto* entry = entryNamed (listed["presets"], category, file.getFileNameWithoutExtension());
        ASSERT_NE (entry, nullptr) << toJsonText (listed["presets"]);
        EXPECT_EQ ((*entry)["file"].toString(), file.getFullPathName());
        EXPECT_TRUE ((bool) (*entry)["loadable"]);

        // Gain, audio and revision are taken after the plug-in is loaded and before the preset, so
        // that undo can be measured against exactly this state.
        const auto gainBefore = scene.parameter (0, "Gain").getValue();
        const auto before = scene.render();
        const auto revision = scene.revision();
        const auto loaded = scene.succeed ("load_preset", "{\"slot\": 0, \"preset\": \"" + juce::String (c.asked) + "\"}");
        EXPECT_EQ (loaded["preset"].toString(), file.getFileNameWithoutExtension());
        EXPECT_NEAR (scene.parameter (0, "Gain").getValue(), c.gain, 1.0e-4f);
        bool gainAnswered = false;
        for (const auto& param : *loaded["params"].getArray())
            gainAnswered = gainAnswered || param["name"].toString() == "Gain";
        EXPECT_TRUE (gainAnswered) << toJsonText (loaded["params"]);
        EXPECT_EQ (scene.chain.slotInfos()[0].presetName, file.getFileNameWithoutExtension());
        EXPECT_EQ (scene.revision(), revision + 1);
        // The level must move by more than 1 % of what it was. This catches a load that updates
        // the parameter without reaching the audio.
        EXPECT_GT (std::abs (levelOf (scene.render()) - levelOf (before)), 0.01f * levelOf (before)) << "the preset is heard";

        scene.succeed ("undo");
        // Undo is held to a tighter tolerance than the load, as it has to bring back the old value
        // and not one converted from a file.
        EXPECT_NEAR (scene.parameter (0, "Gain").getValue(), gainBefore, 1.0e-6f);
        EXPECT_TRUE (test::sameAudio (scene.render(), before));
        EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "");
    }

    // A format that can only be listed is named when asked for, and its load leaves no step behind.
    const auto ffbs = juce::JSON::toString (scene.know (bundles[fixtures::kFxFfbs]));
    scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + ffbs + "}");
    // A file that cannot be loaded is left out by default and appears, marked as not loadable,
    // when include_unloadable asks for it.
    EXPECT_EQ (entryNamed (scene.succeed ("list_presets", "{\"plugin_id\": " + ffbs + "}")["presets"], "", "Mac only"), nullptr);
    const auto all = scene.succeed ("list_presets", "{\"plugin_id\": " + ffbs + ", \"include_unloadable\": true}");
    const auto* macOnly = entryNamed (all["presets"], "", "Mac only");
    ASSERT_NE (macOnly, nullptr);
    EXPECT_FALSE ((bool) (*macOnly)["loadable"]);
    // Both refusals below are measured against these two figures. The second one comes after an
    // attempted load, so equal figures show that its undo step was taken away again.
    const auto revision = scene.revision();
    const auto steps = scene.history.undoCount();
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 0, "preset": "Mac only"})"),
               "this preset format (.aupreset) can only be listed; load it from the plugin's own editor");
    EXPECT_EQ (scene.revision(), revision);
    EXPECT_EQ (scene.history.undoCount(), steps);

    // A plug-in that does not take the file's values: its step is removed again and nothing changed.
    scene.parameter (0, "Locked").setValueNotifyingHost (1.0f);
    // Read after Locked is switched on, because this is the state the failed load must return to.
    // The file asks for a Gain of 0.9; with the lock on the plug-in does not take it, and the tool
    // has to notice that by itself.
    const auto gain = scene.parameter (0, "Gain").getValue();
    EXPECT_EQ (scene.fail ("load_preset", R"({"slot": 0, "preset": "Mastering/Vocal"})"),
               "the plugin did not take the preset's values; its earlier settings are back");
    EXPECT_EQ (scene.revision(), revision);
    EXPECT_EQ (scene.history.undoCount(), steps);
    EXPECT_FLOAT_EQ (scene.parameter (0, "Gain").getValue(), gain);
    EXPECT_EQ (scene.chain.slotInfos()[0].presetName, "");
}

TEST (RackPresetTools, SaveListAndLoadWithRefusedNamesAndOverwrite)
{
    CatalogueScene scene;
    // The override below holds for the whole process, so it is removed at the end of the test;
    // otherwise later tests would look for their rack presets in a folder that is gone.
    test::TemporaryFolder presets;
    ::setenv ("MORLEX_RACK_PRESET_DIR", presets.get().getFullPathName().toRawUTF8(), 1);
    const auto gain = juce::JSON::toString (scene.know (fixtures::kFxGain));

    EXPECT_EQ (scene.fail ("load_rack_preset", R"({"name": "Drums"})"), "rack preset not found: Drums (no rack presets are saved yet)");
    EXPECT_EQ (scene.succeed ("list_rack_presets")["presets"].size(), 0);
    scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + gain + "}");
    // Gives the saved racks a gain that differs from 0 dB, so that loading one has something to
    // restore besides the plug-in.
    scene.succeed ("chain_edit", R"({"output_gain_db": -3})");

    EXPECT_EQ (scene.fail ("save_rack_preset", R"({"name": "  "})"), "name required");
    // The name is trimmed at both ends but keeps its colon and hash sign, in the answer and in the
    // list.
    auto saved = scene.succeed ("save_rack_preset", R"({"name": "  Drums: #2 "})");
    EXPECT_EQ (saved["name"].toString(), "Drums: #2");
    EXPECT_FALSE ((bool) saved["overwritten"]);
    EXPECT_TRUE (juce::File (saved["file"].toString()).existsAsFile());
    // Leaving overwrite out means the same as false: an existing preset is not replaced.
    for (const auto* args : { R"({"name": "Drums: #2"})", R"({"name": "Drums: #2", "overwrite": false})" })
        EXPECT_EQ (scene.fail ("save_rack_preset", args),
                   "rack preset \"Drums: #2\" already exists; pass overwrite: true to replace it or choose another name");
    saved = scene.succeed ("save_rack_preset", R"({"name": "Drums: #2", "overwrite": true})");
    EXPECT_TRUE ((bool) saved["overwritten"]);
    // Saved out of order on purpose: the list comes back sorted without regard to case, with amp
    // before Bass.
    scene.succeed ("save_rack_preset", R"({"name": "Bass"})");
    scene.succeed ("save_rack_preset", R"({"name": "amp"})");
    EXPECT_EQ (toJsonText (scene.succeed ("list_rack_presets")["presets"]),
               R"([{"name": "amp"}, {"name": "Bass"}, {"name": "Drums: #2"}])");
    EXPECT_EQ (scene.fail ("load_rack_preset", R"({"name": "Keys"})"),
               "rack preset not found: Keys (available: amp, Bass, Drums: #2)");
    EXPECT_EQ (scene.fail ("load_rack_preset", "{}"), "name is required (list_rack_presets names the saved rack presets)");

    // Chain and gain are cleared first, so the plug-in and the -3 dB found after loading can have
    // come just from the preset.
    scene.succeed ("chain_edit", R"({"unload_slot": 0})");
    scene.succeed ("chain_edit", R"({"output_gain_db": 0})");
    const auto revision = scene.revision();
    // Revision 1 is long out of date. Loading a rack replaces its contents as a whole, and the
    // call goes through all the same.
    const auto loaded = scene.succeed ("load_rack_preset", R"({"name": " Bass ", "expect_revision": 1})");
    EXPECT_EQ (loaded["name"].toString(), "Bass");
    EXPECT_EQ (loaded["restore_errors"].size(), 0);
    EXPECT_EQ (scene.chain.size(), 1);
    EXPECT_FLOAT_EQ (scene.chain.getOutputGainDb(), -3.0f);
    EXPECT_EQ (scene.revision(), revision + 1) << "a stale expect_revision does not stop it";
    EXPECT_EQ (scene.activityTexts()[scene.activityTexts().size() - 1], "loaded rack preset Bass");

    // A single undo takes back the chain and the output gain together, to the empty rack at 0 dB.
    scene.succeed ("undo");
    EXPECT_EQ (scene.chain.size(), 0);
    EXPECT_FLOAT_EQ (scene.chain.getOutputGainDb(), 0.0f);

    ::setenv ("MORLEX_RACK_PRESET_DIR", "relative/presets", 1);
    // A relative override is refused by the three tools alike, before the name is looked at: Bass
    // was saved earlier, yet it is the path that is reported.
    for (const auto* tool : { "save_rack_preset", "list_rack_presets", "load_rack_preset" })
        EXPECT_EQ (scene.fail (tool, R"({"name": "Bass"})"),
                   "rack preset directory override MORLEX_RACK_PRESET_DIR is not an absolute path") << tool;
    ::unsetenv ("MORLEX_RACK_PRESET_DIR");
}
} // namespace morlex
