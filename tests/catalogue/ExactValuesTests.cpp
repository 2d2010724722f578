/*
 * Checks that a plug-in's parameter values survive being saved as JSON text and are put back where
 * the plug-in's state left them different. Values are captured as pairs of index and normalised
 * value, written under "#index" keys as "norm:" texts, parsed again and applied to an instance.
 * Stub processors pin down which keys and values are accepted, while hosted fixtures take the
 * whole trip from one instance to a fresh one. Captured log lines show when a re-application
 * changed something.
 */
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"
#include "FixturePaths.h"
#include "StubProcessor.h"
#include "Hosting.h"
#include "support/JucePrinters.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace morlex
{
using ParamAccess::ExactValues;

namespace
{
// Gives a braced list a type, as EXPECT_EQ cannot deduce one from bare braces.
std::vector<std::pair<int, float>> pairs (std::initializer_list<std::pair<int, float>> list) { return list; }

/** Moves every parameter off its default to a value of its own, the way a user's edits would. */
void spreadValues (juce::AudioProcessor& instance)
{
    const auto& parameters = instance.getParameters();
    // The remainder keeps values within 0 to 1 while they step by 0.29: indexes 0 to 3 get 0.37,
    // 0.66, 0.95 and 0.24.
    for (int i = 0; i < parameters.size(); ++i)
        parameters[i]->setValueNotifyingHost (std::fmod (0.37f + 0.29f * (float) i, 1.0f));
}
} // namespace

TEST (ExactValues, LeaveMidiControllerProxiesOut)
{
    // A proxy name is the exact prefix with one space, then digits, optionally followed by one bar
    // and more digits. Letter case counts, and an empty side of the bar or a second bar
    // disqualifies the name.
    const std::pair<const char*, bool> names[] = {
        { "MIDI CC 7", true }, { "MIDI CC 74", true }, { "MIDI CC 0|74", true }, { "MIDI CC 15|127", true },
        { "MIDI CC ", false }, { "MIDI CC 1A", false }, { "MIDI CC |3", false }, { "MIDI CC 1|", false },
        { "MIDI CC 1|2|3", false }, { "midi cc 7", false }, { "MIDI CC  7", false }, { "Gain", false },
    };
    for (const auto& [name, proxy] : names)
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (ParamAccess::isMidiCcProxy (name), proxy);
    }

    test::StubProcessor processor ({ "Gain", "MIDI CC 1", "Mix" });
    processor.getParameters()[0]->setValueNotifyingHost (0.42f);
    processor.getParameters()[2]->setValueNotifyingHost (1.0f);

    const auto captured = ExactValues::capture (processor);
    // The proxy at index 1 is left out but the others are not renumbered: Mix stays at 2, its
    // place in the plug-in, which is where re-application looks for it.
    EXPECT_EQ (captured.values, pairs ({ { 0, 0.42f }, { 2, 1.0f } }));
    EXPECT_EQ (juce::JSON::toString (captured.toJson(), true), "{\"#0\": \"norm:0.4200000\", \"#2\": \"norm:1.0000000\"}");

    const auto described = ParamAccess::describeAll (processor, nullptr);
    ASSERT_EQ (described.size(), 2u);
    EXPECT_EQ (described[0].index, 0);
    EXPECT_EQ (described[0].name, "Gain");
    EXPECT_EQ (described[1].index, 2);
    EXPECT_EQ (described[1].name, "Mix");
}

TEST (ExactValues, FromJsonTakesOnlyIndexKeysWithNormTextsInIndexOrder)
{
    // Four entries survive. "gain" has no index, "#1" holds a number instead of a text, "NORM:" is
    // in the wrong letter case and "#x" has no digits. Spaces after the hash and around the number
    // are allowed, and "norm:x" still counts, reading as 0.
    const auto json = juce::JSON::parse (R"({"#2": "norm:0.5", "#0": "norm:0.25", "gain": "norm:1", "#1": 0.5,
                                             "# 3": "norm: 0.75 ", "#4": "NORM:0.1", "#5": "norm:x", "#x": "norm:0.3"})");
    EXPECT_EQ (ExactValues::fromJson (json).values, pairs ({ { 0, 0.25f }, { 2, 0.5f }, { 3, 0.75f }, { 5, 0.0f } }));

    // Equal indexes keep the object's order, so re-application sets the later value last.
    auto* twice = new juce::DynamicObject();
    // Two different property names that both mean index 1, which is how one object can hold the
    // same index twice.
    twice->setProperty ("#1", "norm:0.1");
    twice->setProperty ("# 1", "norm:0.9");
    // The var takes a counted reference to the object and frees it, so the test does not delete
    // it.
    EXPECT_EQ (ExactValues::fromJson (juce::var (twice)).values, pairs ({ { 1, 0.1f }, { 1, 0.9f } }));

    // A bare text or a void value is not an object and yields no values rather than an error.
    EXPECT_TRUE (ExactValues::fromJson (juce::var ("norm:0.5")).values.empty());
    EXPECT_TRUE (ExactValues::fromJson (juce::var()).values.empty());
}

TEST (ExactValues, SevenDecimalTextReadsBackWithinItsLastDigit)
{
    ExactValues exact;
    exact.values = { { 0, 0.42f } };
    // 0.42 is written as 0.4200000 and reads back as the very same float, so plain equality holds
    // here. The values below may differ in the last digit.
    EXPECT_EQ (ExactValues::fromJson (exact.toJson()).values, exact.values);

    // Values with more digits than the text keeps, and both ends of the range. For instance
    // 0.123456789 rounded to 0.1234568 is off by about 0.00000001, well within the tolerance.
    for (const float value : { 0.1f, 1.0f / 3.0f, 0.0f, 1.0f, 0.99999994f, 1.0e-7f, 0.123456789f })
    {
        SCOPED_TRACE (value);
        ExactValues values;
        values.values = { { 0, value } };
        const auto parsed = juce::JSON::parse (juce::JSON::toString (values.toJson(), true));
        const auto back = ExactValues::fromJson (parsed);
        ASSERT_EQ (back.values.size(), 1u);
        EXPECT_NEAR (back.values[0].second, value, 1.0e-7f);
    }
}

TEST (ExactValues, JsonRoundTripRestoresEveryParameterOfAFreshHostedInstance)
{
    juce::StringArray bundles { fixtures::kFxSwitches, fixtures::kFxGain };
    // Joins in when it is installed; the two fixtures are tested either way.
    if (const auto zam = test::systemPlugin ("ZamComp.vst3"); zam.isNotEmpty())
        bundles.add (zam);

    for (const auto& bundle : bundles)
    {
        SCOPED_TRACE (bundle.toStdString());
        auto original = test::host (bundle);
        ASSERT_NE (original, nullptr);
        spreadValues (*original);
        test::pumpMessages (50);

        // Goes through real text rather than handing the JSON value over, so that formatting and
        // parsing take part.
        const auto text = juce::JSON::toString (ParamAccess::exactValuesJson (*original), true);
        auto fresh = test::host (bundle);
        ASSERT_NE (fresh, nullptr);

        // Capturing starts after both instances are hosted, so lines logged while loading don't
        // count. However many parameters are set again, they share one line.
        test::LogCapture log;
        const auto setAgain = ParamAccess::applyExactValuesJson (*fresh, juce::JSON::parse (text));
        test::pumpMessages (50);
        EXPECT_FALSE (setAgain.isEmpty());
        ASSERT_EQ (log.lines().size(), 1);

        const auto& before = original->getParameters();
        const auto& after = fresh->getParameters();
        ASSERT_EQ (before.size(), after.size());
        // Kinds are looked up by parameter index, so they are taken from the whole instance once,
        // before the loop.
        const auto kinds = ParamKinds::of (*fresh);
        for (int i = 0; i < before.size(); ++i)
        {
            // A program selector would load a program over the values; meters are the plug-in's.
            const auto kind = ParamKinds::at (kinds, i);
            if (! before[i]->isAutomatable() || kind == ParamKinds::Kind::program || kind == ParamKinds::Kind::readOnly)
                continue;
            SCOPED_TRACE (before[i]->getName (128).toStdString());
            EXPECT_NEAR (after[i]->getValue(), before[i]->getValue(), 0.0001f);
        }

        // Values already in place are not set again and leave the log alone.
        EXPECT_TRUE (ParamAccess::applyExactValuesJson (*fresh, juce::JSON::parse (text)).isEmpty());
        EXPECT_EQ (log.lines().size(), 1);
    }
}

TEST (ExactValues, ReapplicationSetsOnlyWhatDriftedAndLogsIt)
{
    auto gain = test::host (fixtures::kFxGain);
    ASSERT_NE (gain, nullptr);
    auto& parameter = *gain->getParameters()[0];
    parameter.setValueNotifyingHost (0.25f);
    const auto saved = ExactValues::capture (*gain);

    parameter.setValueNotifyingHost (0.25f + 0.00005f); // within the rule: still the saved value
    test::LogCapture log;
    EXPECT_TRUE (ParamAccess::applyExactValues (*gain, saved).isEmpty());
    EXPECT_TRUE (log.lines().isEmpty());

    parameter.setValueNotifyingHost (0.8f);
    // The result names what was set again. The value had moved from 0.25 to 0.8, far more than the
    // drift that was let pass above.
    EXPECT_EQ (ParamAccess::applyExactValues (*gain, saved), juce::StringArray ("Gain"));
    EXPECT_NEAR (parameter.getValue(), 0.25f, 1.0e-6f);
    ASSERT_EQ (log.lines().size(), 1);
    EXPECT_EQ (log.lines()[0], "[Halvardin] FxGain: its state left 1 parameter unlike the rack saved them; set again: Gain");
}

TEST (ExactValues, ReapplicationSkipsWhatItMustNotSet)
{
    test::StubProcessor processor ({ "Gain", "MIDI CC 1" });
    processor.addFloat ("Meter", juce::AudioParameterFloatAttributes().withAutomatable (false));
    processor.addFloat ("Mix");

    ExactValues values;
    // Index 0 gets values above 1, below 0 and not a number; 1 is a controller proxy, 2 can't be
    // automated, and 7 and -1 do not exist. Index 3 alone is acceptable, and it comes twice.
    values.values = { { 0, 1.5f }, { 0, -0.1f }, { 0, std::numeric_limits<float>::quiet_NaN() },
                      { 1, 0.9f }, { 2, 0.9f }, { 7, 0.9f }, { -1, 0.9f }, { 3, 0.1f }, { 3, 0.2f } };

    test::LogCapture log;
    // Both entries for Mix are applied in order, 0.1 and then 0.2, so its name is listed twice and
    // the later value remains. The other three parameters keep the 0.5 they started with.
    EXPECT_EQ (ParamAccess::applyExactValues (processor, values), juce::StringArray ("Mix", "Mix"));
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ (processor.getParameters()[i]->getValue(), 0.5f);
    EXPECT_FLOAT_EQ (processor.getParameters()[3]->getValue(), 0.2f);
    ASSERT_EQ (log.lines().size(), 1);
    EXPECT_TRUE (log.lines()[0].endsWith (": its state left 2 parameters unlike the rack saved them; set again: Mix, Mix"));
}
} // namespace morlex
