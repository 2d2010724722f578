/*
 * Checks what describe_plugin answers, for real VST3 bundles installed on the system and for
 * fixture plug-ins. A plug-in first has to be made known to the scene, which yields the id used in
 * the calls. The tool then reads the instance in the rack if there is one and otherwise makes a
 * temporary one, and that choice decides which latency is reported and whether a suspect plug-in
 * is refused. Describing is a read: the revision and the activity log stay as they were.
 */
#include "agent/ProbeScene.h"
#include "rack/state/SlotJson.h"

#include "FixturePaths.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// Searches by the index a parameter reports, not by its place in the array. The answer must hold a
// params array, since the pointer is dereferenced directly. If no parameter matches, the empty
// value returned reads as empty strings, so the caller's comparisons fail with a message instead
// of crashing.
juce::var paramAt (const juce::var& described, int index)
{
    for (const auto& p : *described["params"].getArray())
        if ((int) p["index"] == index)
            return p;
    return {};
}
} // namespace

TEST (DescribePlugin, AnswersEveryZamBundleAsTheCatalogueSeesIt)
{
    // One parameter checked in full. In each row it is the last one, for example index 36 of 37,
    // so a list that is cut short or shifted by one shows up here.
    struct Shown
    {
        int index;
        const char* name;
        const char* label;
        const char* minText;
        const char* maxText;
    };
    struct Row
    {
        const char* bundle;
        int paramCount, mainIn, mainOut;
        bool sidechain;
        int latency, presets;
        Shown shown;
        const char* roles;    // "<index>:<role>" of every parameter that has one
        const char* readOnly; // the index of every parameter marked read-only
    };
    // Texts are compared exactly as the plug-in gives them: a label of one space is not trimmed,
    // and a stepped range reads "0" to "4" where a continuous one reads "0.000000". ZamAutoSat is
    // the extreme case: both of its parameters are read-only, so its roles string is empty.
    const Row rows[] = {
        { "ZaMaximX2.vst3", 9, 2, 2, false, 480, 0,
          { 8, "Output Level", "dB", "-45.000000", "0.000000" }, "4:release 5:output_gain 6:threshold", "0 1 2 7 8" },
        { "ZaMultiComp.vst3", 37, 1, 1, false, 0, 2,
          { 36, "Gain Reduction 3", "dB", "0.000000", "20.000000" }, "15:threshold 16:threshold 17:threshold 18:output_gain 19:output_gain 20:output_gain 21:frequency 22:frequency", "0 1 30 31 32 33 34 35 36" },
        { "ZaMultiCompX2.vst3", 39, 2, 2, false, 0, 2,
          { 38, "Gain Reduction 3", "dB", "0.000000", "20.000000" }, "15:threshold 16:threshold 17:threshold 18:output_gain 19:output_gain 20:output_gain 21:frequency 22:frequency", "0 1 31 32 33 34 35 36 37 38" },
        { "ZamAutoSat.vst3", 2, 1, 1, false, 0, 0,
          { 1, "Sample Rate", "frames", "0.000000", "384000.000000" }, "", "0 1" },
        { "ZamComp.vst3", 13, 1, 1, true, 0, 3,
          { 12, "Output Level", "dB", "-45.000000", "20.000000" }, "3:attack 4:release 6:ratio 7:threshold 8:output_gain", "0 1 11 12" },
        { "ZamCompX2.vst3", 14, 2, 2, true, 0, 3,
          { 13, "Output Level", "dB", "-45.000000", "20.000000" }, "3:attack 4:release 6:ratio 7:threshold 8:output_gain", "0 1 12 13" },
        { "ZamDelay.vst3", 12, 1, 1, false, 0, 0,
          { 11, "Delaytime", "ms", "1.000000", "8000.000000" }, "6:frequency 8:output_gain 9:mix", "0 1 11" },
        { "ZamDynamicEQ.vst3", 19, 1, 1, true, 0, 2,
          { 18, "Control Gain", "dB", "-10.000000", "0.000000" }, "3:attack 4:release 6:ratio 7:threshold 14:frequency 15:frequency", "0 1 18" },
        { "ZamEQ2.vst3", 15, 1, 1, false, 0, 4,
          { 14, "Peaks ON", " ", "0.000000", "1.000000" }, "4:q 5:frequency 7:q 8:frequency 10:frequency 12:frequency 13:gain", "0 1" },
        { "ZamGEQ31.vst3", 33, 1, 1, false, 0, 0,
          { 32, "20801Hz", "dB", "-12.000000", "12.000000" }, "3:gain", "0 1" },
        { "ZamGate.vst3", 12, 1, 1, true, 0, 0,
          { 11, "Gain Reduction", "dB", "0.000000", "40.000000" }, "3:attack 4:release 5:threshold 6:output_gain", "0 1 10 11" },
        { "ZamGateX2.vst3", 12, 2, 2, true, 0, 0,
          { 11, "Gain Reduction", "dB", "0.000000", "40.000000" }, "3:attack 4:release 5:threshold 6:output_gain", "0 1 10 11" },
        { "ZamGrains.vst3", 12, 1, 1, false, 0, 0,
          { 11, "Final Position", " ", "0.000000", "1.000000" }, "3:output_gain", "0 1 9 10 11" },
        { "ZamHeadX2.vst3", 6, 2, 2, false, 0, 0,
          { 5, "Width", " ", "0.000000", "2.500000" }, "", "0 1" },
        { "ZamPhono.vst3", 5, 1, 1, false, 0, 0,
          { 4, "Phono Filter Type", " ", "0", "4" }, "", "0 1" },
        { "ZamTube.vst3", 10, 1, 1, false, 0, 0,
          { 9, "Insane Boost", " ", "0.000000", "1.000000" }, "3:drive", "0 1" },
        { "ZamVerb.vst3", 6, 2, 2, false, 0, 0,
          { 5, "Room", " ", "0", "6" }, "4:mix", "0 1" },
    };

    // Shared by all rows, so the bundles are described one after another in the same scene while
    // its rack stays empty.
    test::ProbeScene scene;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.bundle);
        const auto bundle = test::systemPlugin (row.bundle);
        // The macro returns from the whole test, so the first bundle that is not installed also
        // ends the check of the rows after it.
        if (bundle.isEmpty())
            GTEST_SKIP() << row.bundle << " is not installed";
        const auto id = scene.know (bundle);
        const auto d = scene.describe (id);

        EXPECT_EQ (d["plugin_id"].toString(), id);
        // The reported name is the bundle's file name without its extension, so no separate column
        // is needed for it.
        EXPECT_EQ (d["name"].toString() + ".vst3", row.bundle);
        EXPECT_EQ (d["manufacturer"].toString(), "Damien Zammit");
        EXPECT_EQ (d["format"].toString(), "VST3");
        EXPECT_EQ (d["version"].toString(), "4.1.0");
        EXPECT_EQ ((int) d["param_count"], row.paramCount);
        // The listed parameters must match the count, so nothing is left out even for the largest
        // row with 39.
        EXPECT_EQ (d["params"].size(), row.paramCount);
        EXPECT_EQ (d["presets"].size(), row.presets);
        EXPECT_EQ ((int) d["latency_samples"], row.latency);
        EXPECT_EQ ((int) d["buses"]["main_in"], row.mainIn);
        EXPECT_EQ ((int) d["buses"]["main_out"], row.mainOut);
        EXPECT_EQ ((bool) d["buses"]["sidechain"], row.sidechain);
        EXPECT_FALSE (d.hasProperty ("measured"));

        const auto shown = paramAt (d, row.shown.index);
        EXPECT_EQ (shown["name"].toString(), row.shown.name);
        EXPECT_EQ (shown["label"].toString(), row.shown.label);
        EXPECT_EQ (shown["min_text"].toString(), row.shown.minText);
        EXPECT_EQ (shown["max_text"].toString(), row.shown.maxText);

        // Both strings are rebuilt from the answer in the format of the table, such as "4:release
        // 5:output_gain 6:threshold". Comparing whole strings also catches a role or a flag that
        // turns up on a parameter where none is expected.
        juce::StringArray roles, readOnly;
        for (const auto& p : *d["params"].getArray())
        {
            // A parameter without a role lacks the property altogether, so its presence is the
            // test.
            if (p.hasProperty ("role"))
                roles.add (p["index"].toString() + ":" + p["role"].toString());
            if (p.hasProperty ("read_only"))
                readOnly.add (p["index"].toString());
            // This host reads no value list from a VST3 plug-in, so no switch lists its values.
            EXPECT_FALSE (p.hasProperty ("values")) << p["name"].toString();
            EXPECT_TRUE (p.hasProperty ("default_text"));
        }
        EXPECT_EQ (roles.joinIntoString (" "), row.roles);
        // What the plug-in flags read-only says so and takes no setting's role: its meters
        // ("Gain Reduction" is no gain to set), the rate and buffer it reports.
        EXPECT_EQ (readOnly.joinIntoString (" "), row.readOnly);
    }
}

TEST (DescribePlugin, DescribesTheRackInstanceOrATemporaryOne)
{
    test::ProbeScene scene;
    const auto gain = scene.know (fixtures::kFxGain);
    const auto side = scene.know (fixtures::kFxSidechain);
    const auto presets = scene.know (fixtures::kFxFfbs);
    // Taken after the plug-ins are made known, so the later comparison covers the describe calls
    // alone.
    const auto revision = scene.revision();

    // The second argument is raw JSON text that follows the plugin_id, hence its leading comma.
    const auto d = scene.describe (gain, ", \"full\": false");
    // Compared as text, which fixes the order of the fields as well as their values.
    EXPECT_EQ (toJsonText (d["params"]),
               "[{\"index\": 0, \"name\": \"Gain\", \"label\": \"dB\", \"min_text\": \"-inf\", \"max_text\": \"24.0\", "
               "\"default_text\": \"0.0\", \"discrete\": false, \"role\": \"gain\"}, {\"index\": 1, \"name\": \"Bypass\", "
               "\"label\": \"\", \"min_text\": \"Off\", \"max_text\": \"On\", \"default_text\": \"Off\", \"discrete\": true, "
               "\"role\": \"bypass\"}]");
    // The full flag makes no difference here: the two answers must be identical down to the text.
    EXPECT_EQ (toJsonText (d), toJsonText (scene.describe (gain, ", \"full\": true")));
    EXPECT_EQ ((bool) scene.describe (side)["buses"]["sidechain"], true);
    EXPECT_EQ (toJsonText (scene.describe (presets)["presets"]), "[\"Init\", \"Warm\", \"Bright\", \"Dark\"]");
    // As the tool's description promises.
    EXPECT_EQ ((int) scene.describe (presets)["presets_total"], 4);
    EXPECT_EQ ((int) scene.describe (presets)["not_loadable"], 0);

    // Not a change: no revision step, no activity, and the answer carries the revision.
    EXPECT_EQ (scene.revision(), revision);
    EXPECT_TRUE (scene.activityTexts().isEmpty());
    EXPECT_EQ ((juce::int64) d["revision"], (juce::int64) revision);

    // The rack's instance is read as it stands: its latency, not a fresh instance's.
    const auto delayed = scene.know (fixtures::kFxLatency);
    scene.add (fixtures::kFxGain);
    scene.add (fixtures::kFxLatency);
    scene.add (fixtures::kFxLatency);
    // Only the instance in slot 1 is changed. The setting is 200 / 48000, about 0.00417, and comes
    // out as 200 samples, a figure that tells this instance from the untouched one in slot 2.
    test::setParameter (*scene.chain.processorAt (1), "Latency", 200.0f / 48000.0f);
    // The chain has to play and the reported latencies have to arrive before the check below, or
    // the old value could still be read.
    test::playOnce (scene.chain);
    test::waitForReportedLatencies (scene.chain);
    ASSERT_EQ (scene.chain.processorAt (1)->getLatencySamples(), 200);
    EXPECT_EQ ((int) scene.describe (delayed)["latency_samples"], 200); // the lower of the two slots
    // Unloaded from the highest slot down, so the remaining indices stay valid. The rack must be
    // empty for the next part, because an instance of the gain plug-in in it would be described
    // without any question of suspicion.
    scene.chain.unloadSlot (2);
    scene.chain.unloadSlot (1);
    scene.chain.unloadSlot (0);

    // A suspect is refused when a temporary instance has to be made, not when the rack has one.
    scene.makeSuspect (gain);
    EXPECT_TRUE (scene.fail ("describe_plugin", "{\"plugin_id\": " + juce::JSON::toString (gain) + "}").contains ("shortly before the host crashed"));
    // With force the temporary instance is made after all; the helper fails the test if the call
    // is refused.
    scene.describe (gain, ", \"force\": true");
    // Marked again, so that the success below is owed to the instance in the rack and not to the
    // forced call before it.
    scene.makeSuspect (gain);
    scene.add (fixtures::kFxGain);
    EXPECT_EQ ((int) scene.describe (gain)["param_count"], 2);
}

// Covers ids that are missing, malformed, unknown or blacklisted, then a plug-in that fails while
// it is being constructed, once with an empty rack and once with a placeholder for it in slot 0.
TEST (DescribePlugin, RefusesWhatItCannotDescribe)
{
    test::ProbeScene scene;
    const auto thrower = scene.know (fixtures::kFxThrowConstruct);
    const auto blocked = scene.know (fixtures::kFxLoud);
    // The list holds ids as the catalogue knows them, so the plug-in has to be made known first.
    scene.writeList ("blacklist.txt", { blocked });

    struct Row
    {
        juce::String args;
        juce::String error;
    };
    // An object or an array as the id is answered like a missing one. The blacklisted plug-in is
    // known to the catalogue, so its refusal comes from the list and not from the lookup.
    const Row rows[] = {
        { "{}", "plugin_id is required" },
        { "{\"plugin_id\": \"\"}", "plugin_id is required" },
        { "{\"plugin_id\": {}}", "plugin_id is required" },
        { "{\"plugin_id\": [1]}", "plugin_id is required" },
        { "{\"plugin_id\": \"/nowhere/Missing.vst3\"}", "unknown plugin_id: /nowhere/Missing.vst3" },
        { "{\"plugin_id\": " + juce::JSON::toString (blocked) + "}", "plugin is blacklisted (crashed during scan)" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.args);
        EXPECT_EQ (scene.fail ("describe_plugin", row.args), row.error);
    }

    const auto args = "{\"plugin_id\": " + juce::JSON::toString (thrower) + "}";
    // Only the start is fixed, since the rest carries the plug-in's own error. The streamed second
    // call runs only if the expectation fails.
    EXPECT_TRUE (scene.fail ("describe_plugin", args).startsWith ("cannot instantiate plugin: ")) << scene.fail ("describe_plugin", args);

    // A plug-in the rack could not load is named by its slot.
    juce::PluginDescription description;
    // The placeholder needs the catalogue's own description, because it is matched to the
    // requested plug-in through it.
    for (const auto& type : scene.catalogue.getKnownList().getTypes())
        if (type.fileOrIdentifier == thrower)
            description = type;
    const auto slotJson = rackSlotToJson (description, SlotJsonParts {});
    ASSERT_TRUE (scene.chain.insertSlot (scene.chain.makePlaceholder (description, slotJson, "it threw", false), 0));
    // The same arguments as above now get a different answer: the rack is consulted before a
    // temporary instance is tried, so the stored reason "it threw" is reported along with the way
    // out.
    EXPECT_EQ (scene.fail ("describe_plugin", args),
               "slot 0 holds FxThrowConstruct by Halvardin Fixtures, which could not be loaded (it threw); its settings are "
               "kept for the project. Reinstall or authorize the plugin and reopen the project, or remove the slot with "
               "chain_edit unload_slot.");
}
} // namespace morlex
