/*
 * Drives ParamAccess::setParams against hosted fixture plug-ins and one real compressor. A JSON
 * object {key: value} goes in; out come the applied keys, with the index and name of the parameter
 * behind each, and a list of rejected lines. The tables of single values go through expectCases,
 * which reads the parameter's display back with shown(), so they check both the value the plug-in
 * ends up with and the exact wording of refusals. Cases in one table share an instance, so values
 * carry over from one to the next.
 */
#include "catalogue/ParamAccess.h"
#include "FixturePaths.h"
#include "Hosting.h"
#include "support/JucePrinters.h"

#include <gtest/gtest.h>

namespace morlex
{
using test::host;

namespace
{
// Gives the current value as display text of at most 64 characters. An unknown name gives a
// placeholder, so it shows up as a failed comparison and not as a null access.
juce::String shown (juce::AudioProcessor& instance, const juce::String& name)
{
    auto* param = ParamAccess::findParameterByName (instance, name);
    return param != nullptr ? param->getText (param->getValue(), 64) : juce::String ("(no such parameter)");
}

struct ValueCase
{
    const char* json;     // one {key: value} object
    const char* expected; // the parameter's display afterwards, or the rejected line
};

/** Sets each one-member object on its own; a case expects either the new display or one rejected line. */
void expectCases (juce::AudioProcessor& instance, std::initializer_list<ValueCase> cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto input = juce::JSON::parse (c.json);
        // One member per object is what lets the code below take property 0 as the key and
        // names[0] as its parameter. A failed ASSERT leaves this helper, not the calling test.
        ASSERT_EQ (input.getDynamicObject()->getProperties().size(), 1);
        const auto key = input.getDynamicObject()->getProperties().getName (0).toString();

        const auto result = ParamAccess::setParams (instance, input, nullptr);
        // The outcome picks the branch, not the case. A value applied by mistake is still caught,
        // because its display is then compared with the expected refusal text, and the other way
        // round.
        if (result.rejected.isEmpty())
        {
            EXPECT_EQ (result.applied, juce::StringArray (key));
            // names holds the parameter's own name, while applied echoes the key as written.
            EXPECT_EQ (shown (instance, result.names[0]), c.expected);
        }
        else
        {
            EXPECT_TRUE (result.applied.isEmpty());
            EXPECT_EQ (result.rejected, juce::StringArray (c.expected));
        }
    }
}
} // namespace

TEST (SetParams, SwitchesAreSetByTheirPositionTextsInAnyCaseOrByIndex)
{
    auto switches = host (fixtures::kFxSwitches);
    ASSERT_NE (switches, nullptr);
    // Position texts match whatever their case and outer blanks: " HOT " sets Hot. The refusals
    // for Power and Mode quote the first and last position as the range, and norm:0 selects the
    // first one.
    expectCases (*switches, {
        { R"({"Power": "off"})", "Off" },
        { R"({"power": "ON"})", "On" },
        { R"({"Power": "norm:0"})", "Off" },
        { R"({"Power": "maybe"})", "Power: cannot express \"maybe\" as a value of this parameter (its range reads Off .. On)" },
        { R"({"Mode": "warm"})", "Warm" },
        { R"({"mode": " HOT "})", "Hot" },
        { R"({"Mode": "norm:0"})", "Clean" },
        { R"({"Mode": "vintage"})", "Mode: cannot express \"vintage\" as a value of this parameter (its range reads Clean .. Hot)" },
        // An integer that JUCE hosts as stepless: placed by its number alone.
        { R"({"Stage": "2"})", "2" },
        { R"({"Stage": 3})", "3" },
        { R"({"Stage": 4.0})", "4" },
        { R"({"Stage": "fast"})", "Stage: cannot express \"fast\" as a value of this parameter (its range reads 1 .. 4)" },
        { R"({"Stage": "7"})", "Stage: cannot express \"7\" as a value of this parameter (its range reads 1 .. 4)" },
        { R"({"Gain": "-6 dB"})", "-6.0" },
    });
}

TEST (SetParams, ASwitchThatNamesNoPositionTakesOnlyItsIndex)
{
    auto units = host (fixtures::kFxUnits);
    ASSERT_NE (units, nullptr);
    // The two refusals differ: a word gets the advice to fetch an index, while 7, readable but
    // outside 0 .. 3, gets the ordinary range line. A leading plus sign is accepted, so "+0" is
    // index 0.
    expectCases (*units, {
        { R"({"Voices": "2"})", "2" },
        { R"({"Voices": 3})", "3" },
        { R"({"Voices": "+0"})", "0" },
        { R"({"Voices": "fast"})", "Voices: this switch takes only an index 0 .. 3; the plugin names none of its positions. "
                                   "Take the index from get_card; do not guess one" },
        { R"({"Voices": "7"})", "Voices: cannot express \"7\" as a value of this parameter (its range reads 0 .. 3)" },
    });
}

TEST (SetParams, ExactValuesAreTakenAsWrittenAndCheckedForRange)
{
    auto units = host (fixtures::kFxUnits);
    ASSERT_NE (units, nullptr);
    // The prefix must be in lower case, but blanks around its number are ignored: "norm: 0.5 " is
    // half of 0 .. 100 % and shows 50.0 %. A number outside 0 .. 1 is refused, not clamped.
    expectCases (*units, {
        { R"({"Mix": "norm: 0.5 "})", "50.0 %" },
        { R"({"Mix": "NORM:0.5"})", "Mix: cannot express \"NORM:0.5\" as a value of this parameter (its range reads 0.0 % .. 100.0 %)" },
        { R"({"Mix": "norm:1.5"})", "Mix: value out of range (its range reads 0.0 % .. 100.0 %)" },
        { R"({"Level": "norm:-0.1"})", "Level: value out of range (its range reads -inf .. 12.0, unit dB)" },
        { R"({"Mix": "norm:x"})", "Mix: \"norm:x\" is not a normalized value (expected e.g. norm:0.42)" },
        { R"({"Mix": "norm:"})", "Mix: \"norm:\" is not a normalized value (expected e.g. norm:0.42)" },
    });

    const auto result = ParamAccess::setParams (*units, juce::JSON::parse (R"({"Mix": "norm:0.42"})"), nullptr);
    ASSERT_EQ (result.applied.size(), 1);
    // Index 2 is Mix. The comparison is exact, so the written 0.42 has to reach the parameter as
    // that very float.
    EXPECT_EQ (units->getParameters()[2]->getValue(), 0.42f);
}

TEST (SetParams, NumbersAreReadAlikeWhateverTheirJsonType)
{
    auto units = host (fixtures::kFxUnits);
    ASSERT_NE (units, nullptr);
    // 4000000000 does not fit a 32-bit int, yet the message must quote it in full. A bare 5 for
    // Time is refused because 5 ms lies below the 10 ms bottom and 5 s above the 1.5 s top.
    expectCases (*units, {
        { R"({"Amount": 2})", "2" },
        { R"({"Amount": "2"})", "2" },
        { R"({"Amount": 2.0})", "2" },
        { R"({"Amount": 4000000000})", "Amount: cannot express \"4000000000\" as a value of this parameter (its range reads 0 .. 10000)" },
        { R"({"Time": 5})", "Time: \"5\" has no unit and this parameter reads 10.0 ms .. 1.50 s; write \"5 ms\" or \"5 s\"" },
        { R"({"Mix": 0.5})", "Mix: \"0.5\" would be 0.5 % of 0-100 %; write \"50 %\" for that share, or \"0.5 %\" if 0.5 % is meant" },
        { R"({"Cutoff": "2k"})", "2.00 kHz" },
        { R"({"Voices": true})", "Voices: unsupported value type" },
        { R"({"Voices": null})", "Voices: unsupported value type" },
        { R"({"Voices": [1]})", "Voices: unsupported value type" },
        { R"({"Voices": {"on": 1}})", "Voices: unsupported value type" },
        { R"({"Voices": ""})", "Voices: cannot express \"\" as a value of this parameter (its range reads 0 .. 3)" },
        // The framework's bypass parameter is the slot's business, whatever the value.
        { R"({"Bypass": "On"})", "Bypass: is the plugin's own bypass switch; bypass the slot with chain_edit" },
        { R"({"Colour": 1})", "Colour: unknown parameter" },
        { R"({"#99": 1})", "#99: no parameter at that index (0..9)" },
    });
}

TEST (SetParams, NumbersBeyondADoubleAreRefusedAsUnreadableAndNothingIsSet)
{
    auto units = host (fixtures::kFxUnits);
    ASSERT_NE (units, nullptr);

    // Each value reads as infinity, at once or once scaled to its canonical unit.
    const std::pair<const char*, const char*> cases[] = {
        { "Level", "1e999 dB" }, { "Level", "-1e999 dB" }, { "Level", "1e999" }, { "Cutoff", "1e999 Hz" },
        { "Cutoff", "1e306 kHz" }, { "Cutoff", "1e999" }, { "Time", "1e999" }, { "Amount", "1e999" }, { "Mix", "1e999 %" },
    };
    for (const auto& [name, value] : cases)
    {
        SCOPED_TRACE (juce::String (name) + " <- " + value);
        auto* param = ParamAccess::findParameterByName (*units, name);
        ASSERT_NE (param, nullptr);
        const float before = param->getValue();

        auto* input = new juce::DynamicObject();
        input->setProperty (name, value);
        const auto result = ParamAccess::setParams (*units, juce::var (input), nullptr);

        EXPECT_TRUE (result.applied.isEmpty());
        ASSERT_EQ (result.rejected.size(), 1);
        // Compared only up to the range, since its text differs from parameter to parameter.
        EXPECT_TRUE (result.rejected[0].startsWith (juce::String (name) + ": cannot express \"" + value
                                                    + "\" as a value of this parameter (its range reads "))
            << result.rejected[0];
        EXPECT_EQ (param->getValue(), before);
    }
}

TEST (SetParams, EveryKeyIsTriedInOrderAndReportedApart)
{
    auto units = host (fixtures::kFxUnits);
    ASSERT_NE (units, nullptr);

    // "Mix" and "#2" address the same parameter, by name and by index. applied, indices and names
    // run in parallel, so their third entries are "#2", 2 and "Mix". The two rejected keys sit
    // between good ones and do not stop the rest.
    const auto result = ParamAccess::setParams (
        *units, juce::JSON::parse (R"({"Mix": "40", "Colour": 1, "amount": "300", "#2": "norm:0.75", "Level": true, "time": "250 ms"})"),
        nullptr);
    EXPECT_EQ (result.applied, juce::StringArray ({ "Mix", "amount", "#2", "time" }));
    EXPECT_EQ (result.indices, (std::vector<int> { 2, 4, 2, 1 }));
    EXPECT_EQ (result.names, juce::StringArray ({ "Mix", "Amount", "Mix", "Time" }));
    EXPECT_EQ (result.rejected, juce::StringArray ({ "Colour: unknown parameter", "Level: unsupported value type" }));
    EXPECT_EQ (shown (*units, "Mix"), "75.0 %"); // the later value wins
    EXPECT_EQ (shown (*units, "Amount"), "300");
    EXPECT_EQ (shown (*units, "Time"), "250.0 ms");

    const auto empty = ParamAccess::setParams (*units, juce::JSON::parse ("{}"), nullptr);
    EXPECT_TRUE (empty.applied.isEmpty() && empty.rejected.isEmpty() && empty.indices.empty() && empty.names.isEmpty());

    // A string, an empty var and an array each give one line for the whole input, unlike the empty
    // object above, which gives nothing at all.
    for (const auto& notAnObject : { juce::var ("Mix"), juce::var(), juce::JSON::parse ("[1, 2]") })
        EXPECT_EQ (ParamAccess::setParams (*units, notAnObject, nullptr).rejected,
                   juce::StringArray ("(input): expected object {name: value}"));
}

TEST (SetParams, RealCompressorIsSetByNameInItsOwnUnits)
{
    auto comp = test::hostSystemPlugin ("ZamComp.vst3");
    if (comp == nullptr)
        GTEST_SKIP() << "zam-plugins is not installed";

    const ParamAccess::ValueStrings record (*comp);
    // "thresh" is matched to a parameter too: its refusal quotes the dB range instead of calling
    // the key unknown. 0.25 for release lies below the 1 ms bottom.
    const auto result = ParamAccess::setParams (
        *comp, juce::JSON::parse (R"({"Threshold": "-20 dB", "attack": "15 ms", "Ratio": 4, "release": 0.25, "Makeup": true,
                                      "thresh": "-20 ms"})"),
        &record);
    EXPECT_EQ (result.applied, juce::StringArray ({ "Threshold", "attack", "Ratio" }));
    EXPECT_EQ (result.rejected, juce::StringArray ({
        "release: cannot express \"0.25\" as a value of this parameter (its range reads 1.000000 .. 500.000000, unit ms)",
        "Makeup: unsupported value type",
        "thresh: cannot express \"-20 ms\" as a value of this parameter (its range reads -80.000000 .. 0.000000, unit dB)" }));
    EXPECT_NEAR (shown (*comp, "Threshold").getDoubleValue(), -20.0, 0.01);
    EXPECT_NEAR (shown (*comp, "Attack").getDoubleValue(), 15.0, 0.01);
    EXPECT_NEAR (shown (*comp, "Ratio").getDoubleValue(), 4.0, 0.01);
}
} // namespace morlex
