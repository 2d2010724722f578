/*
 * Covers how load_plugin finds a plug-in, when it refuses one, and how it places the new instance
 * in the rack, along with load_held_slot for plug-ins held back earlier. A request passes the
 * lookup, the lists and the suspect check before an instance is made and put into a slot, and a
 * success adds one revision and one undo step. If anything fails on the way, the chain, the
 * revision and the history must be as before, even when the undo step disappears in the middle of
 * the load. Plug-ins have to be made known to the scene before a call can name them.
 */
#include "agent/CatalogueScene.h"

#include "rack/state/SlotJson.h"

namespace morlex
{
using test::CatalogueScene;

// Runs each kind of id through the same call and expects either a load or one exact error, so the
// order in which the checks apply is fixed too.
TEST (PluginLookup, EveryFormOfPluginIdAndEveryRefusal)
{
    CatalogueScene scene;
    const auto gain = scene.know (fixtures::kFxGain);
    const auto latency = scene.know (fixtures::kFxLatency);
    const auto mono = scene.know (fixtures::kFxMono);
    const auto units = scene.know (fixtures::kFxUnits);
    const auto switches = scene.know (fixtures::kFxSwitches);
    // The second accepted form of id, next to the file path. The lookup result is dereferenced, so
    // the plug-in must already be known here.
    const auto identifier = scene.catalogue.getKnownList().getTypeForFile (gain)->createIdentifierString();
    // FxLatency is put on both lists to show which one wins: the blacklist is reported. FxMono is
    // on the quarantine list alone and gets that message.
    scene.writeList ("blacklist.txt", { latency });
    scene.writeList ("quarantined.txt", { latency, mono });
    scene.makeSuspect (units);
    // The flag marks a weaker suspicion: the plug-in was merely restored along with others when
    // the host died, and it loads below without force.
    scene.makeSuspect (switches, true);
    // The full warning is kept as the expected error for the cases below, so they also prove that
    // repeated refusals leave its wording unchanged.
    const auto warning = scene.fail ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + juce::JSON::toString (units) + "}");
    EXPECT_TRUE (warning.contains ("time(s) shortly before the host crashed")) << warning;
    EXPECT_TRUE (warning.endsWith ("Ask the user first, then pass force: true to load it anyway.")) << warning;

    struct Case
    {
        juce::String id;
        juce::String extra;
        juce::String error; // empty: it loads
    };
    // An id must match exactly, so the upper-case path is unknown. A force of 0 counts as false.
    // The forced load comes last, so every refusal of the suspect is checked before it has been
    // let in once.
    const Case cases[] = {
        { gain, "", "" },
        { identifier, "", "" },
        { "FxGain", "", "unknown plugin_id: FxGain" }, // a name alone is not an id
        { gain.toUpperCase(), "", "unknown plugin_id: " + gain.toUpperCase() },
        { "/nowhere/None.vst3", "", "unknown plugin_id: /nowhere/None.vst3" },
        { "", "", "plugin_id is required" },
        { latency, "", "plugin is blacklisted (crashed during scan)" }, // also quarantined
        { mono, "", "plugin is quarantined by macOS Gatekeeper; remove the com.apple.quarantine attribute from its bundle" },
        { units, "", warning },
        { units, ", \"force\": false", warning },
        { units, ", \"force\": 0", warning },
        { switches, "", "" }, // only restored together with others when the host died
        { units, ", \"force\": true", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id + c.extra);
        // All cases target slot 0: the first load fills the empty rack and later ones replace what
        // is there, so the rack never fills up. This call accepts either outcome, unlike the
        // helpers that insist on success or failure.
        const auto answer = scene.call ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + juce::JSON::toString (c.id) + c.extra + "}");
        EXPECT_EQ ((bool) answer["ok"], c.error.isEmpty()) << toJsonText (answer);
        if (c.error.isNotEmpty())
        {
            EXPECT_EQ (answer["error"].toString(), c.error);
        }
    }
    EXPECT_TRUE (scene.forgivenLater (units)) << "a forced suspect is queued to be forgiven";
    EXPECT_TRUE (scene.forgivenLater (switches));
}

// The counterpart to the forced load: being refused must not clear the suspicion, or a second
// attempt would get through without the user being asked.
TEST (PluginLookup, ARefusedSuspectIsNotQueuedToBeForgiven)
{
    CatalogueScene scene;
    const auto units = scene.know (fixtures::kFxUnits);
    scene.makeSuspect (units);
    scene.fail ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + juce::JSON::toString (units) + "}");
    EXPECT_FALSE (scene.forgivenLater (units));
    EXPECT_EQ (scene.chain.size(), 0);
}

TEST (LoadPlugin, LoadsIntoAnEmptyRackPastTheEndAndOverASlotEachUndoable)
{
    CatalogueScene scene;
    // The JSON writer adds the quotes and escapes the path, so the result can be pasted into the
    // argument text as it is.
    const auto gain = juce::JSON::toString (scene.know (fixtures::kFxGain));
    const auto units = juce::JSON::toString (scene.know (fixtures::kFxUnits));

    // The expected revision of 1 matches the untouched rack, so the call goes ahead and answers
    // with 2.
    auto result = scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + gain + ", \"expect_revision\": 1}");
    EXPECT_EQ ((int) result["slot"], 0);
    EXPECT_EQ ((juce::int64) result["revision"], 2);
    // Few enough parameters that all their names fit, so the count and the list agree and there is
    // no truncation mark.
    EXPECT_EQ ((int) result["param_count"], result["param_names"].size());
    EXPECT_TRUE (result["param_names"].getArray()->contains ("Gain"));
    EXPECT_FALSE (result.hasProperty ("params"));
    EXPECT_FALSE (result.hasProperty ("names_truncated"));
    EXPECT_EQ (result["chain"]["slots"].size(), 1);

    result = scene.succeed ("load_plugin", "{\"slot\": 9, \"plugin_id\": " + units + ", \"full\": true}");
    EXPECT_EQ ((int) result["slot"], 1) << "past the end appends";
    EXPECT_EQ (result["params"].size(), (int) result["param_count"]);
    // Both ids are taken before the replacement, to show afterwards that slot 0 got a new instance
    // while its neighbour was left alone.
    const auto unitsId = scene.chain.instanceIdAt (1);
    const auto firstId = scene.chain.instanceIdAt (0);

    result = scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + units + "}");
    EXPECT_EQ ((int) result["slot"], 0);
    EXPECT_EQ (scene.chain.size(), 2);
    EXPECT_NE (scene.chain.instanceIdAt (0), firstId);
    EXPECT_EQ (scene.chain.instanceIdAt (1), unitsId);
    EXPECT_EQ (scene.activityTexts().joinIntoString ("|"), "loaded FxGain|loaded FxUnits|loaded FxUnits");
    // Three loads after the starting revision of 1.
    EXPECT_EQ (scene.revision(), 4);

    // Undone from newest to oldest: the replacement gives FxGain back, then the appended plug-in
    // goes, then the first one, which leaves the rack empty.
    scene.succeed ("undo");
    EXPECT_EQ (scene.chain.slotInfos()[0].description.name, "FxGain");
    scene.succeed ("undo");
    EXPECT_EQ (scene.chain.size(), 1);
    scene.succeed ("undo");
    EXPECT_EQ (scene.chain.size(), 0);
}

// Fixtures with 40 and 41 parameters sit on both sides of the limit. At 40 nothing is cut; at 41
// the answer holds 40 names and says so, unless full is passed, which lifts the limit.
TEST (LoadPlugin, TheAnswerNamesTheFirstFortyParametersUnlessAllAreAskedFor)
{
    CatalogueScene scene;
    const auto forty = juce::JSON::toString (scene.know (fixtures::kFxWide40));
    const auto fortyOne = juce::JSON::toString (scene.know (fixtures::kFxWide41));

    struct Case
    {
        juce::String id;
        bool full;
        int count;     // parameters the plug-in has
        int named;     // names answered
        bool truncated;
    };
    const Case cases[] = {
        { forty, false, 40, 40, false },
        { forty, true, 40, 40, false },
        { fortyOne, false, 41, 40, true },
        { fortyOne, true, 41, 41, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id + (c.full ? " full" : ""));
        const auto result = scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + c.id
                                                              + (c.full ? ", \"full\": true}" : "}"));
        EXPECT_EQ ((int) result["param_count"], c.count);
        // Asserted because the loop at the end reads this many names by index.
        ASSERT_EQ (result["param_names"].size(), c.named);
        // The mark is left out when nothing was cut, not answered as false, so its presence is
        // what gets tested.
        EXPECT_EQ (result.hasProperty ("names_truncated"), c.truncated);
        if (c.truncated)
        {
            EXPECT_TRUE ((bool) result["names_truncated"]);
        }
        EXPECT_EQ (result.hasProperty ("params"), c.full);
        if (c.full)
        {
            EXPECT_EQ (result["params"].size(), c.count);
        }

        // The names are the plug-in's first ones, in parameter order.
        const auto rows = ParamAccess::describeAll (*scene.chain.processorAt (0), nullptr);
        ASSERT_EQ ((int) rows.size(), c.count);
        for (int i = 0; i < c.named; ++i)
            EXPECT_EQ (result["param_names"][i].toString(), rows[(size_t) i].name) << i;
    }
}

TEST (LoadPlugin, RefusalsLeaveTheRackTheRevisionAndTheHistoryAsTheyWere)
{
    CatalogueScene scene;
    const auto gain = juce::JSON::toString (scene.know (fixtures::kFxGain));
    const auto throws = juce::JSON::toString (scene.know (fixtures::kFxThrowConstruct));
    const auto noInput = juce::JSON::toString (scene.know (fixtures::kFxNoInput));
    // Two loads through the tool itself, so there is a history to protect: the rack stands at
    // revision 3 with its undo steps in place.
    scene.succeed ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + gain + "}");
    scene.succeed ("load_plugin", "{\"slot\": 1, \"plugin_id\": " + gain + "}");
    // The ids in slot order, so a swapped or recreated instance is noticed even when the names are
    // the same.
    const auto ids = scene.chain.instanceIds();
    const auto steps = scene.history.undoCount();

    struct Case
    {
        juce::String args;
        juce::String error;
    };
    // The cases fail at different depths. Bad slots and the stale revision are turned down on the
    // arguments; one plug-in throws while it is constructed; the last one is constructed but has
    // no input, so it cannot run as 2 in and 2 out. These late failures are the ones that could
    // leave something half done.
    const Case cases[] = {
        { "{\"plugin_id\": " + gain + "}", "slot is required and must be an integer 0-15" },
        { "{\"slot\": 1.5, \"plugin_id\": " + gain + "}", "slot is required and must be an integer 0-15" },
        { "{\"slot\": 16, \"plugin_id\": " + gain + "}", "slot out of range (0-15)" },
        { "{\"slot\": -1, \"plugin_id\": " + gain + "}", "slot out of range (0-15)" },
        { "{\"slot\": 0, \"plugin_id\": " + gain + ", \"expect_revision\": 1}",
          "stale_revision: the rack changed since you last looked (now revision 3, you expected 1); call chain_state and take slot numbers from it" },
        { "{\"slot\": 0, \"plugin_id\": " + throws + "}", "plugin threw while loading: fixture refuses to be constructed" },
        { "{\"slot\": 0, \"plugin_id\": " + noInput + "}",
          "plugin cannot be configured for 2-channel audio (ended up with main 0 in / 2 out, total 0 in / 2 out)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        EXPECT_EQ (scene.fail ("load_plugin", c.args), c.error);
        EXPECT_EQ (scene.chain.instanceIds(), ids);
        EXPECT_EQ (scene.revision(), 3);
        EXPECT_EQ (scene.history.undoCount(), steps) << "no step is left behind";
    }
}

// The same slot 16 that is "out of range" in a rack with room gets the more helpful "full" message
// here. Slot 15 still works, because replacing adds no slot.
TEST (LoadPlugin, AFullRackIsRefusedPastTheEndButReplacesInPlace)
{
    CatalogueScene scene;
    const auto gain = juce::JSON::toString (scene.know (fixtures::kFxGain));
    for (int i = 0; i < RackChain::maxSlots; ++i)
        scene.add (fixtures::kFxGain);
    EXPECT_EQ (scene.fail ("load_plugin", "{\"slot\": 16, \"plugin_id\": " + gain + "}"),
               "the rack is full (16 plugins): replace one (slot 0-15) or unload one first");
    EXPECT_EQ ((int) scene.succeed ("load_plugin", "{\"slot\": 15, \"plugin_id\": " + gain + "}")["slot"], 15);
}

TEST (LoadPlugin, AReplacedSlotComesBackAsItWasWhenTheStepVanishes)
{
    CatalogueScene scene;
    const auto units = juce::JSON::toString (scene.know (fixtures::kFxUnits));
    // Added through the scene and not the tool, so there is no undo step yet and the revision
    // stays at 1.
    const auto kept = scene.add (fixtures::kFxGain);
    scene.parameter (0, "Gain").setValueNotifyingHost (0.25f);
    // Read back instead of assuming 0.25, so the later comparison uses the value the parameter
    // really took.
    const auto value = scene.parameter (0, "Gain").getValue();

    // Another undo lands while the leaving plug-in is retired (its editor closes then).
    scene.chain.setRetiringHook ([&] (juce::AudioPluginInstance&) {
        if (const auto next = scene.history.nextUndo())
            scene.history.remove (next->id);
    });
    EXPECT_EQ (scene.fail ("load_plugin", "{\"slot\": 0, \"plugin_id\": " + units + "}"),
               "the chain changed during this call; read chain_state and try again");
    // The hook captures the scene by reference, so it is cleared before anything else retires a
    // plug-in.
    scene.chain.setRetiringHook ({});

    ASSERT_EQ (scene.chain.size(), 1);
    EXPECT_EQ (scene.chain.instanceIdAt (0), kept) << "the very instance is back in its place";
    // The changed setting shows that the old instance was put back with its state, not loaded anew
    // with defaults.
    EXPECT_FLOAT_EQ (scene.parameter (0, "Gain").getValue(), value);
    EXPECT_EQ (scene.revision(), 1);
    EXPECT_TRUE (scene.activityTexts().isEmpty());
}

TEST (LoadHeldSlot, LoadsTheHeldPluginWithItsKeptSettingsInItsPlace)
{
    CatalogueScene scene;
    scene.add (fixtures::kFxUnits);
    const auto description = test::RackStateScene::description (fixtures::kFxGain);
    auto* params = new juce::DynamicObject();
    // The "norm:" prefix gives the value on the parameter's 0 to 1 scale, so 0.3 can be compared
    // directly with getValue later.
    params->setProperty ("Gain", "norm:0.3");
    SlotJsonParts parts;
    parts.presetName = "Kept";
    parts.params = juce::var (params);
    const auto slotJson = rackSlotToJson (description, parts);
    // Held back until the user decides, and therefore the kind that load_held_slot accepts. The
    // next placeholder has the same description and settings but is marked as failed, so the flag
    // alone tells the two apart.
    ASSERT_TRUE (scene.chain.insertSlot (scene.chain.makePlaceholder (description, slotJson, "held back", true), 0));
    ASSERT_TRUE (scene.chain.insertSlot (scene.chain.makePlaceholder (description, slotJson, "failed", false), 0));
    // The held plug-in is also a suspect, yet the call below passes no force: loading a held slot
    // is not stopped by the suspicion.
    scene.makeSuspect (description.fileOrIdentifier);

    EXPECT_EQ (scene.fail ("load_held_slot", "{}"), "slot is required and must be an integer");
    // No slot before the first, a live plug-in, a placeholder that failed, and an index past the
    // end: all get the same answer.
    for (const auto slot : { -1, 0, 2, 3 })
        EXPECT_EQ (scene.fail ("load_held_slot", "{\"slot\": " + juce::String (slot) + "}"),
                   "slot " + juce::String (slot) + " holds no plugin waiting to be loaded");

    const auto result = scene.succeed ("load_held_slot", "{\"slot\": 1}");
    EXPECT_EQ ((int) result["slot"], 1);
    const auto infos = scene.chain.slotInfos();
    // Still three slots, so the plug-in took the placeholder's place and was not added beside it.
    ASSERT_EQ (infos.size(), 3u);
    EXPECT_FALSE (infos[1].placeholder);
    EXPECT_EQ (infos[1].presetName, "Kept");
    // A small tolerance, because the value passes through text and the parameter's own range
    // before it is read back.
    EXPECT_NEAR (scene.parameter (1, "Gain").getValue(), 0.3f, 1e-4);
    EXPECT_EQ (scene.activityTexts().joinIntoString ("|"), "loaded FxGain");
    EXPECT_TRUE (scene.forgivenLater (description.fileOrIdentifier));

    scene.succeed ("undo");
    // The placeholder returns with its held mark, so the same slot can be loaded again later.
    EXPECT_TRUE (scene.chain.slotInfos()[1].held) << "undo brings the held slot back";
}
} // namespace morlex
