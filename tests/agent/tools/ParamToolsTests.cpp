/*
 * Drives get_params and set_params through the tool interface and checks the answers together with
 * what they leave behind: the revision, the undo history, the activity lines and the slot's edited
 * mark. Tests put a plug-in into the scene, call a tool with JSON text and read the result.
 * Fixture plug-ins and an in-process instance cover the general rules; installed zam plug-ins
 * supply real read-only parameters, and those tests skip when the bundles are absent. Adding
 * plug-ins to the scene directly leaves the revision at 1, so the figures below count tool calls
 * that changed something.
 */
#include "agent/AgentScene.h"
#include "agent/CatalogueScene.h"
#include "support/InProcessInstance.h"
#include "agent/NamesOf.h"

namespace morlex
{
using test::AgentScene;
using test::namesOf;

namespace
{
// Hands the instance to the chain and returns a reference that is good for as long as the chain
// keeps the slot. The insertion is checked with EXPECT because ASSERT needs a function that
// returns void.
test::InProcessInstance& addInProcess (AgentScene& scene, std::vector<test::InProcessInstance::ParameterShape> shapes)
{
    auto instance = std::make_unique<test::InProcessInstance> (std::move (shapes));
    // Taken before the move below, after which the unique_ptr is empty.
    auto& kept = *instance;
    EXPECT_TRUE (scene.chain.insertSlot (scene.chain.makeSlot (std::move (instance), test::InProcessInstance::description()), 0));
    return kept;
}
} // namespace

TEST (ParamTools, SetParamsSetsByNameAndUnitAndAnswersAppliedAndRejectedKeys)
{
    const auto zam = test::zamComp();
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    AgentScene scene;
    scene.add (fixtures::kFxGain);
    scene.add (zam.toRawUTF8());

    // Four keys take four paths: "threshold" matches in spite of its case, "15 ms" is read with
    // its unit, "-3 dB" is no value for Release, and "Nonsense" names no parameter. The slot may
    // come as the string "1".
    const auto result = scene.succeed ("set_params", R"({"slot": "1", "params": {"threshold": "-20 dB", "Attack": "15 ms",
                                                         "Release": "-3 dB", "Nonsense": 1}, "expect_revision": 1})");
    // applied repeats the keys as the caller spelled them and in the caller's order; resolved maps
    // them to the plug-in's own names.
    EXPECT_EQ (toJsonText (result["applied"]), R"(["threshold", "Attack"])");
    EXPECT_EQ (toJsonText (result["resolved"]), R"({"threshold": "Threshold", "Attack": "Attack"})");
    const auto* rejected = result["rejected"].getArray();
    ASSERT_NE (rejected, nullptr);
    // The size is asserted before the entries are read by index. A rejection starts with the
    // caller's key and a colon, so it can be matched to the request.
    ASSERT_EQ (rejected->size(), 2);
    EXPECT_TRUE (rejected->getReference (0).toString().startsWith ("Release: ")) << toJsonText (result["rejected"]);
    EXPECT_TRUE (rejected->getReference (1).toString().startsWith ("Nonsense: ")) << toJsonText (result["rejected"]);
    EXPECT_EQ ((int) result["slot"], 1);
    EXPECT_EQ ((int) result["param_count"], 14);
    // Rows follow the plug-in's parameter order, not the request's: Attack comes first, so index 1
    // below is Threshold.
    EXPECT_EQ (namesOf (result["params"]), "Attack,Threshold");
    EXPECT_NEAR (result["params"][1]["text"].toString().getDoubleValue(), -20.0, 0.01);
    EXPECT_NEAR (result["params"][0]["text"].toString().getDoubleValue(), 15.0, 0.01);
    // Two applied keys make one revision step, from 1 to 2, and the rejected keys do not hold it
    // back.
    EXPECT_EQ ((int) result["revision"], 2);

    EXPECT_EQ (scene.history.nextUndo()->label, "set_params");
    EXPECT_EQ (scene.activityTexts().joinIntoString ("|"), "set threshold, Attack on ZamCompX2");
    EXPECT_TRUE (scene.chain.slotInfos()[1].presetEdited);
}

// The call succeeds even though both keys are rejected, one for its name and one for its value.
// With no value written there must be no revision, no undo step and no activity line, or an undo
// would appear to do nothing.
TEST (ParamTools, ASetParamsThatAppliedNothingIsNoChange)
{
    AgentScene scene;
    scene.add (fixtures::kFxGain);
    const auto result = scene.succeed ("set_params", R"({"slot": 0, "params": {"Nonsense": 1, "Gain": "loud"}})");
    EXPECT_EQ (toJsonText (result["applied"]), "[]");
    EXPECT_EQ (result["rejected"].size(), 2);
    EXPECT_EQ (toJsonText (result["params"]), "[]");
    EXPECT_EQ ((int) result["revision"], 1);
    EXPECT_EQ (scene.revision(), 1);
    EXPECT_EQ (scene.history.undoCount(), 0);
    EXPECT_TRUE (scene.activity.getEntries().empty());
    EXPECT_FALSE (scene.chain.slotInfos()[0].presetEdited);
}

TEST (ParamTools, TheSlotIsCheckedBeforeAnythingIsRead)
{
    AgentScene scene;
    scene.add (fixtures::kFxGain);
    auto description = AgentScene::description (fixtures::kFxGain);
    description.name = "Comp";
    // The placeholder stands for a plug-in that could not be loaded. It ends up behind FxGain, as
    // slot 1, while slot 0 stays usable for the params check further down.
    scene.chain.insertSlot (scene.chain.makePlaceholder (description, {}, "not installed", false), 0);

    struct Case
    {
        const char* args;
        const char* error;
    };
    // The same texts are expected from both tools. None of these calls passes params, so for
    // set_params they also show that the slot is judged before the missing params are noticed.
    const Case cases[] = {
        { R"({})", "slot is required and must be an integer" },
        { R"({"slot": "first"})", "slot is required and must be an integer" },
        { R"({"slot": 0.5})", "slot is required and must be an integer" },
        { R"({"slot": -1})", "slot must be 0 or greater" },
        { R"({"slot": 5})", "no plugin in slot 5" },
        { R"({"slot": 1})", "slot 1 holds Comp by Halvardin Fixtures, which could not be loaded (not installed); its settings are kept "
                            "for the project. Reinstall or authorize the plugin and reopen the project, or remove the slot with "
                            "chain_edit unload_slot." },
    };
    for (const auto& c : cases)
        for (const auto* tool : { "get_params", "set_params" })
        {
            SCOPED_TRACE (juce::String (tool) + " " + c.args);
            EXPECT_EQ (scene.fail (tool, c.args), c.error);
        }
    // With a usable slot the params check is reached, and an array is refused even when it holds a
    // valid name.
    EXPECT_EQ (scene.fail ("set_params", R"({"slot": 0, "params": ["Gain"]})"),
               "params is required and must be an object of {name: value}");
    EXPECT_EQ (scene.revision(), 1);
    EXPECT_EQ (scene.history.undoCount(), 0);
}

TEST (ParamTools, GetParamsFiltersByNamesPrefixAndMeters)
{
    AgentScene scene;
    scene.add (fixtures::kFxSwitches); // Gain, Power, Mode, Stage, Bypass
    struct Case
    {
        const char* args;
        const char* names; // null: refused with error
        bool filtered;
        const char* error;
    };
    // "#1" is a zero-based index and means Power. Names ignore case, repeats collapse ("gain" and
    // "GAIN" give one row, as do "#3" and "stage"), unknown names drop out, and rows keep the
    // plug-in's order. An empty names list selects nothing but still counts as a filter. An empty
    // prefix is refused beside an empty names list, yet passes beside a list that names something.
    // meters: false acts as if it were left out.
    const Case cases[] = {
        { R"({"slot": 0})", "Gain,Power,Mode,Stage,Bypass", false, nullptr },
        { R"({"slot": "0", "names": ["stage", "gain", "#1", "GAIN", "nothing"]})", "Gain,Power,Stage", true, nullptr },
        { R"({"slot": 0, "names": ["#3", "stage"]})", "Stage", true, nullptr },
        { R"({"slot": 0, "names": []})", "", true, nullptr },
        { R"({"slot": 0, "names": [], "prefix": ""})", nullptr, false, "prefix must be a non-empty string" },
        { R"({"slot": 0, "names": ["Gain"], "prefix": ""})", "Gain", true, nullptr },
        { R"({"slot": 0, "prefix": "ST"})", "Stage", true, nullptr },
        { R"({"slot": 0, "prefix": ["S"]})", nullptr, false, "prefix must be a non-empty string" },
        { R"({"slot": 0, "names": "Gain"})", nullptr, false, "names must be an array of parameter names" },
        { R"({"slot": 0, "meters": "yes"})", nullptr, false, "meters must be a boolean" },
        { R"({"slot": 0, "meters": false})", "Gain,Power,Mode,Stage,Bypass", false, nullptr },
        { R"({"slot": 0, "meters": true})", "", true, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        if (c.names == nullptr)
        {
            EXPECT_EQ (scene.fail ("get_params", c.args), c.error);
            continue;
        }
        const auto result = scene.succeed ("get_params", c.args);
        EXPECT_EQ (namesOf (result["params"]), c.names);
        EXPECT_EQ ((bool) result["filtered"], c.filtered);
        // param_count is the plug-in's total of 5, however few rows the filter lets through.
        EXPECT_EQ ((int) result["param_count"], 5);
        EXPECT_EQ ((int) result["slot"], 0);
    }
}

TEST (ParamTools, MetersAreTheParametersTheHostMayNotWrite)
{
    const auto zam = test::zamComp();
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    AgentScene scene;
    scene.add (zam.toRawUTF8());
    const auto result = scene.succeed ("get_params", R"({"slot": 0, "meters": true})");
    EXPECT_EQ (namesOf (result["params"]), "Buffer Size,Sample Rate,Gain Reduction,Output Level");
    // The hosting layer never hands this plug-in's meters to the rack while it plays: the answer
    // says so rather than passing stale figures off as readings.
    EXPECT_TRUE (result["note"].toString().contains ("not live readings")) << juce::JSON::toString (result);
}

TEST (ParamTools, EveryAnswerThatShowsAReadOnlyValueMarksItAndSaysItIsNotLive)
{
    // The compressor's "Gain Reduction" reads as it was last reloaded however it is asked for.
    const auto zam = test::zamComp();
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    // The load_plugin case needs a plugin_id, which this scene supplies through know.
    test::CatalogueScene scene;
    scene.add (zam.toRawUTF8());
    const auto loadAgain = "{\"slot\": 1, \"full\": true, \"plugin_id\": " + juce::JSON::toString (scene.know (zam)) + "}";
    struct Case
    {
        const char* tool;
        juce::String args;
        const char* marked; // the rows marked read_only; none means no note either
    };
    const char* const meters = "Buffer Size,Sample Rate,Gain Reduction,Output Level";
    // The calls run in order on one scene. Prefix "gain" finds just Gain Reduction, and the
    // set_params answer shows just the written Threshold, so that one needs no mark. The last case
    // loads a second copy into slot 1.
    const Case cases[] = {
        { "get_params", R"({"slot": 0, "names": ["Gain Reduction"]})", "Gain Reduction" },
        { "get_params", R"({"slot": 0, "prefix": "gain"})", "Gain Reduction" },
        { "get_params", R"({"slot": 0})", meters },
        { "get_params", R"({"slot": 0, "meters": true})", meters },
        { "get_params", R"({"slot": 0, "names": ["Threshold", "Makeup"]})", "" },
        { "set_params", R"({"slot": 0, "params": {"Threshold": "-30"}})", "" },
        { "load_preset", R"({"slot": 0, "preset": "PoppySnare", "full": true})", meters },
        { "load_plugin", loadAgain, meters },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto result = scene.succeed (c.tool, c.args);
        juce::StringArray marked;
        for (const auto& row : *result["params"].getArray())
            if (row.hasProperty ("read_only"))
            {
                EXPECT_TRUE ((bool) row["read_only"]);
                marked.add (row["name"].toString());
            }
        // Rules out an answer without rows, which would match an expected empty list of marks for
        // the wrong reason.
        EXPECT_FALSE (result["params"].getArray()->isEmpty());
        EXPECT_EQ (marked.joinIntoString (","), c.marked);
        // The note is tied to the marks in both directions: present when a row is marked, absent
        // when none is.
        EXPECT_EQ (result["note"].toString().contains ("not live readings"), juce::String (c.marked).isNotEmpty())
            << juce::JSON::toString (result);
    }
}

TEST (ParamTools, MetersAreWhatThePluginFlagsReadOnlyNotWhatItKeepsFromAutomation)
{
    // ZamVerb's "Room" and ZamHeadX2's "Azimuth" and "Elevation" are settings a host may not
    // automate: they are set like any other, and are no meters.
    struct Case
    {
        const char* bundle;
        const char* settings;
    };
    const Case cases[] = { { "ZamVerb.vst3", "Room" }, { "ZamHeadX2.vst3", "Azimuth,Elevation" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        const auto bundle = test::systemPlugin (c.bundle);
        if (bundle.isEmpty())
            GTEST_SKIP() << "zam-plugins is not installed";
        AgentScene scene;
        scene.add (bundle.toRawUTF8());
        EXPECT_EQ (namesOf (scene.succeed ("get_params", R"({"slot": 0, "meters": true})")["params"]), "Buffer Size,Sample Rate");

        // The object is reference counted and is taken over by the juce::var made for the call
        // below. Building it in code lets the names array follow the table's comma-separated list,
        // so "Azimuth,Elevation" becomes two entries.
        auto* names = new juce::DynamicObject();
        const auto settings = juce::StringArray::fromTokens (c.settings, ",", "");
        juce::Array<juce::var> keys;
        for (const auto& name : settings)
            keys.add (name);
        names->setProperty ("slot", 0);
        names->setProperty ("names", keys);
        const auto rows = scene.tools->call ("get_params", juce::var (names))["result"];
        EXPECT_EQ (namesOf (rows["params"]), c.settings);
        for (const auto& row : *rows["params"].getArray())
            EXPECT_FALSE (row.hasProperty ("read_only")) << row["name"].toString();
        EXPECT_FALSE (rows.hasProperty ("note"));
    }
}

TEST (ParamTools, ManyKeysAreCountedInTheActivityLineAndCompanionSwitchesAreAnnouncedAgain)
{
    AgentScene scene;
    // The names test how a switch is matched to its band. "Band 3 On" and "3 Band Off" belong to
    // Band 3 Gain although the number stands in different places; "Band 13 On" contains a 3 but is
    // another band, and Band 3 Mode is no on/off switch.
    auto& instance = addInProcess (scene, { { "Band 3 Gain" }, { "Band 3 On", 2 }, { "Band 13 On", 2 }, { "3 Band Off", 2 },
                                            { "Band 3 Q" }, { "Band 3 Mode", 3 }, { "Output" } });
    juce::StringArray writes;
    instance.beforeWrite = [&writes] (const juce::String& name) { writes.add (name); };

    scene.succeed ("set_params", R"({"slot": 0, "params": {"Band 3 Gain": "norm:0.2"}})");
    // One requested key leads to three writes: the parameter first, then the two switches of its
    // band.
    EXPECT_EQ (writes.joinIntoString ("|"), "Band 3 Gain|Band 3 On|3 Band Off");

    writes.clear();
    // Four keys are asked for by index or name, so the activity line gives their number instead of
    // listing them. The line for the first call named its single key and left out the switches
    // written along with it.
    scene.succeed ("set_params", R"({"slot": 0, "params": {"#0": "norm:0.1", "#4": "norm:0.2", "#6": "norm:0.3", "Band 3 On": "norm:1"}})");
    EXPECT_FALSE (writes.contains ("Band 13 On"));
    EXPECT_EQ (scene.activityTexts().joinIntoString ("|"), "set Band 3 Gain on InProcess|set 4 parameters on InProcess");
}
} // namespace morlex

namespace morlex
{
TEST (ParamTools, SetParamsLeavesMetersProgramSelectorsAndTheRateAloneWithTheReason)
{
    const auto bundle = test::systemPlugin ("ZaMultiCompX2.vst3");
    if (bundle.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    test::AgentScene scene;
    scene.add (bundle.toRawUTF8());
    // Three of the four keys are refused, for two reasons: the plug-in reports the value itself,
    // or the parameter selects a program. The refusals do not stop Threshold 1 from being applied.
    const auto result = scene.succeed ("set_params", R"({"slot": 0, "params": {"Gain Reduction 1": "norm:0.5",
        "Current Program": 1, "Sample Rate": "norm:0", "Threshold 1": "-30"}})");
    EXPECT_EQ (juce::JSON::toString (result["applied"], true), R"(["Threshold 1"])");
    EXPECT_EQ (juce::JSON::toString (result["rejected"], true),
               R"(["Gain Reduction 1: is read-only: the plugin reports it (a meter or a figure of its own); read it with get_params", )"
               R"("Current Program: selects the plugin's factory programs; load one with load_preset", )"
               R"("Sample Rate: is read-only: the plugin reports it (a meter or a figure of its own); read it with get_params"])");
    // Confirms in the plug-in itself that the refused "Current Program": 1 had no effect.
    EXPECT_EQ (scene.chain.processorAt (0)->getCurrentProgram(), 0);

    const auto meters = scene.succeed ("get_params", R"({"slot": 0, "meters": true})");
    EXPECT_TRUE (test::namesOf (meters["params"]).contains ("Gain Reduction 1"));
}
} // namespace morlex
