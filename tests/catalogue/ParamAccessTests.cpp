/*
 * Checks what the rack and its tools are told about a plug-in's parameters: whether one can be
 * written, which texts its values have, and how it looks as JSON. Answers come from the live
 * parameter or from a ValueStrings record made for the processor, which takes over where it holds
 * usable data. Stub processors cover the choice between the two. A hosted fixture shows the
 * finished description, and name lookup on the same instance.
 */
#include "catalogue/ParamAccess.h"
#include "FixturePaths.h"
#include "StubProcessor.h"
#include "Hosting.h"
#include "support/JucePrinters.h"

#include <gtest/gtest.h>

namespace morlex
{
using Category = juce::AudioProcessorParameter::Category;

TEST (ParamAccess, MetersAndUnautomatableParametersAreReadOnlyUnlessTheRecordKnowsBetter)
{
    // Starts empty, so the order of the calls below gives the indexes: Gain 0, Out 1, Fixed 2.
    test::StubProcessor processor;
    auto& plain = processor.addFloat ("Gain");
    auto& meter = processor.addFloat ("Out", juce::AudioParameterFloatAttributes().withCategory (Category::outputMeter));
    auto& fixed = processor.addFloat ("Fixed", juce::AudioParameterFloatAttributes().withAutomatable (false)
                                                                                    .withCategory (Category::outputGain));
    // Rules out the other reason for being read-only, so the result for the meter must come from
    // its category.
    ASSERT_TRUE (meter.isAutomatable());

    EXPECT_FALSE (ParamAccess::isReadOnly (plain, nullptr, 0));
    EXPECT_TRUE (ParamAccess::isReadOnly (meter, nullptr, 1));
    EXPECT_TRUE (ParamAccess::isReadOnly (fixed, nullptr, 2));

    for (const auto category : { Category::inputMeter, Category::compressorLimiterGainReductionMeter,
                                 Category::expanderGateGainReductionMeter, Category::analysisMeter, Category::otherMeter })
    {
        // These parameters are automatable by default, so each meter category has to be enough by
        // itself.
        auto& another = processor.addFloat ("M", juce::AudioParameterFloatAttributes().withCategory (category));
        EXPECT_TRUE (ParamAccess::isReadOnly (another, nullptr, 3)) << (int) category;
    }

    // An empty record changes nothing; one whose flags are known decides alone.
    ParamAccess::ValueStrings record (processor);
    EXPECT_TRUE (ParamAccess::isReadOnly (meter, &record, 1));
    // From here the record alone answers. Gain has its flag set and becomes read-only, the meter
    // has none and becomes writable despite its category, and index 99, beyond the parameters,
    // reads as writable too.
    record.flagsKnown = true;
    record.readOnly[0] = true;
    EXPECT_TRUE (ParamAccess::isReadOnly (plain, &record, 0));
    EXPECT_FALSE (ParamAccess::isReadOnly (meter, &record, 1));
    EXPECT_FALSE (ParamAccess::isReadOnly (meter, &record, 99));
}

TEST (ParamAccess, ValueTextsComeFromTheListOrThePlugin)
{
    test::StubProcessor processor;
    auto* choice = new juce::AudioParameterChoice (juce::ParameterID { "c", 1 }, "Mode", { "Clean", "Warm", "Hot" }, 0);
    auto* wide = new juce::AudioParameterInt (juce::ParameterID { "w", 1 }, "Steps", 0, 64, 0); // 65 steps
    // The processor takes ownership of both parameters; the raw pointers stay usable as long as it
    // lives.
    processor.addParameter (choice);
    processor.addParameter (wide);

    EXPECT_EQ (ParamAccess::valueStringsOf (*choice, nullptr), juce::StringArray ("Clean", "Warm", "Hot"));
    // With 65 steps and no list given, the result is empty rather than 65 texts.
    EXPECT_TRUE (ParamAccess::valueStringsOf (*wide, nullptr).isEmpty());
    const juce::StringArray mine { "A", "B", "C" };
    // A list of one entry can't tell values apart, so it is passed over and the plug-in's own
    // texts are used.
    const juce::StringArray single { "Only" };
    EXPECT_EQ (ParamAccess::valueStringsOf (*wide, &mine), mine);
    EXPECT_EQ (ParamAccess::valueStringsOf (*choice, &single), juce::StringArray ("Clean", "Warm", "Hot"));

    // Positions round half to even: 0.25 of three entries is 0.5, which reads the first.
    const std::pair<float, const char*> positions[] = { { 0.0f, "A" }, { 0.25f, "A" }, { 0.26f, "B" }, { 0.75f, "C" },
                                                        { 1.0f, "C" }, { 2.0f, "C" }, { -1.0f, "A" } };
    // The value is scaled by the last index, 2: 0.26 gives 0.52 and reads B, 0.75 gives 1.5, whose
    // even neighbour is 2, and reads C. Values outside 0 to 1 read the nearest end.
    for (const auto& [value, text] : positions)
        EXPECT_EQ (ParamAccess::textFor (*choice, value, &mine), text) << value;
    // Not a number has no position, and it reads the first entry.
    EXPECT_EQ (ParamAccess::textFor (*choice, std::numeric_limits<float>::quiet_NaN(), &mine), "A");
    EXPECT_EQ (ParamAccess::textFor (*choice, 1.0f, &single), "Hot");
    // Without a list the parameter makes the text itself: 0.5 is the middle of its three choices.
    EXPECT_EQ (ParamAccess::textFor (*choice, 0.5f, nullptr), "Warm");
}

TEST (ParamAccess, DescribesHostedParametersInTheToolsJsonForm)
{
    auto switches = test::host (fixtures::kFxSwitches);
    ASSERT_NE (switches, nullptr);

    // Made from the same instance that is described, since the record and the parameters are
    // matched by index.
    const ParamAccess::ValueStrings record (*switches);
    const auto infos = ParamAccess::describeAll (*switches, &record);
    juce::StringArray names;
    for (const auto& info : infos)
        names.add (info.name);
    // JUCE's VST3 wrapper adds the Bypass parameter at the end.
    EXPECT_EQ (names, juce::StringArray ("Gain", "Power", "Mode", "Stage", "Bypass"));

    const auto json = ParamAccess::toJson (infos);
    ASSERT_TRUE (json.isArray());
    ASSERT_EQ (json.size(), 5);

    const auto& power = json[1];
    juce::StringArray members;
    for (const auto& member : power.getDynamicObject()->getProperties())
        members.add (member.name.toString());
    // The comparison covers the order of the members as well as their names, so adding or moving
    // one in the JSON fails here.
    EXPECT_EQ (members, juce::StringArray ({ "index", "name", "normalized", "text", "label", "num_steps", "discrete",
                                             "min_text", "max_text" }));
    EXPECT_EQ ((int) power["index"], 1);
    EXPECT_EQ (power["text"].toString(), "On");
    EXPECT_EQ (power["min_text"].toString(), "Off");
    EXPECT_EQ (power["max_text"].toString(), "On");
    EXPECT_EQ ((int) power["num_steps"], 2);
    EXPECT_TRUE ((bool) power["discrete"]);

    const auto& mode = json[2];
    EXPECT_EQ (mode["min_text"].toString(), "Clean");
    EXPECT_EQ (mode["max_text"].toString(), "Hot");
    // Steps count the values, not the gaps between them: three modes give 3, as the two positions
    // of the switch gave 2.
    EXPECT_EQ ((int) mode["num_steps"], 3);

    const auto& gain = json[0];
    EXPECT_EQ (gain["label"].toString(), "dB");
    EXPECT_EQ (gain["min_text"].toString(), "-inf");
    EXPECT_FALSE ((bool) gain["discrete"]);
    // The value is passed on at full precision, not rounded for display.
    EXPECT_DOUBLE_EQ ((double) gain["normalized"], (double) switches->getParameters()[0]->getValue());
    EXPECT_FALSE (infos[0].readOnly);

    // Letter case is ignored but the whole name is required. "Mod" finds nothing here, although
    // resolveKey would accept a beginning that fits one name.
    EXPECT_EQ (ParamAccess::findParameterByName (*switches, "MODE"), switches->getParameters()[2]);
    EXPECT_EQ (ParamAccess::findParameterByName (*switches, "Mod"), nullptr);
}
} // namespace morlex
