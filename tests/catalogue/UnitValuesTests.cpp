/*
 * Checks how written numbers and units become normalized parameter values. The first tests take
 * the text readers alone: parseNumber, unitPart and parseValueWithUnit, which turns a text into a
 * base unit and a value in it. The rest call numberToNormalized on hosted plug-ins, mostly through
 * placedText, which shows the chosen value in the parameter's own display. A refusal is NaN, in
 * some cases with a message saying what to write instead.
 */
#include "catalogue/ParamAccess.h"
#include "catalogue/UnitValues.h"
#include "FixturePaths.h"
#include "Hosting.h"
#include "support/JucePrinters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morlex
{
namespace
{
const juce::String refused ("(refused)");

juce::String u8 (const char* text) { return juce::CharPointer_UTF8 (text); }

/** What the parameter displays at the value a text was placed at, so a case reads like the plug-in's window. */
juce::String placedText (juce::AudioProcessorParameter& param, const juce::String& text, juce::String* error = nullptr)
{
    // NaN is the refusal; error may be null when the caller does not want the message. Any other
    // result has to lie in 0 .. 1.
    const float value = numberToNormalized (param, text, error);
    if (std::isnan (value))
        return refused;
    EXPECT_GE (value, 0.0f);
    EXPECT_LE (value, 1.0f);
    return param.getText (value, 64);
}

struct PlacementCase
{
    const char* parameter;
    const char* text;
    const char* display; // what the plug-in shows afterwards, or "(refused)"
};
} // namespace

TEST (UnitValues, ReadsNumbersAndUnitWordsAsWritten)
{
    // Reading stops at the first character that does not belong to the number, so "1,5 ms" gives
    // 1, not 1.5. A blank after the sign, as in "- 5", leaves no number.
    const std::tuple<const char*, bool, double> numbers[] = {
        { "12abc", true, 12.0 }, { "1,5 ms", true, 1.0 }, { "  -3.5dB", true, -3.5 }, { "+.5", true, 0.5 },
        { "1.", true, 1.0 }, { "1e3 Hz", true, 1000.0 }, { ".", false, 0.0 }, { "-inf dB", false, 0.0 },
        { "abc", false, 0.0 }, { "", false, 0.0 }, { "e5", false, 0.0 }, { "- 5", false, 0.0 },
    };
    for (const auto& [text, ok, expected] : numbers)
    {
        SCOPED_TRACE (text);
        // A value that no case produces, to show that a failed parse leaves the output untouched.
        double value = -999.0;
        EXPECT_EQ (parseNumber (text, value), ok);
        EXPECT_DOUBLE_EQ (value, ok ? expected : -999.0);
    }

    // Units come back in lower case, and "3 ms/div" ends at the slash. An e counts as an exponent
    // only with digits after it: "1e3 Hz" gives hz, "1e" gives e. The comma in "1,000.5 Hz" is
    // passed over here, although parseNumber stops at one.
    const std::pair<const char*, const char*> units[] = {
        { "1.5 kHz", "khz" }, { "-12dB", "db" }, { "50 %", "%" }, { "3 ms/div", "ms" }, { "2k", "k" },
        { "1e3 Hz", "hz" }, { "1e", "e" }, { "1,000.5 Hz ", "hz" }, { "2.5", "" }, { "90\xc2\xb0", "\xc2\xb0" },
        { "500 \xc2\xb5s", "\xc2\xb5s" }, { "7  s", "s" },
    };
    for (const auto& [text, unit] : units)
    {
        SCOPED_TRACE (text);
        EXPECT_EQ (unitPart (u8 (text)), u8 (unit));
    }
}

TEST (UnitValues, UnitsAreCanonicalisedAndTheLabelFillsInAMissingOne)
{
    // The written unit wins over the label: "-3 dB" stays dB although the label says Hz, while a
    // bare 5 under "ms" becomes 0.005 s. Micro may be written as u or as either of two Unicode
    // characters.
    const std::tuple<const char*, const char*, const char*, double> cases[] = {
        // text, default unit, canonical unit, value in it
        { "5", "ms", "s", 0.005 },
        { "2k", "Hz", "hz", 2000.0 },
        { "2 kHz", "", "hz", 2000.0 },
        { "250 us", "", "s", 0.00025 },
        { "250 \xc2\xb5s", "", "s", 0.00025 },
        { "250 \xce\xbcs", "", "s", 0.00025 },
        { "1.5 secs", "ms", "s", 1.5 },
        { "-3 dB", "Hz", "db", -3.0 },
        { "40 %", "", "%", 40.0 },
        { "7", " dB ", "db", 7.0 },
        { "3k", "", "", 3000.0 },
    };
    for (const auto& [text, label, unit, si] : cases)
    {
        SCOPED_TRACE (text);
        const auto parsed = parseValueWithUnit (u8 (text), label);
        EXPECT_TRUE (parsed.ok);
        EXPECT_EQ (parsed.unit, unit);
        EXPECT_NEAR (parsed.siValue, si, std::abs (si) * 1.0e-12);
    }
    EXPECT_FALSE (parseValueWithUnit ("off", "dB").ok);
}

TEST (UnitValues, NumbersArePlacedByTheParametersOwnDisplay)
{
    auto units = test::host (fixtures::kFxUnits);
    ASSERT_NE (units, nullptr);

    // How a bare number finds its scale: on Cutoff, 500 fits as Hz but not as kHz, while 5 is
    // below 20 Hz but fits as 5 kHz. On Time, 100 is ms because 100 s is past the top, and 1 is s
    // because 1 ms is below the bottom.
    const PlacementCase cases[] = {
        // Hz switching to kHz: a bare number must fit exactly one of the two scales.
        { "Cutoff", "500", "500 Hz" },
        { "Cutoff", "5", "5.00 kHz" },
        { "Cutoff", "2k", "2.00 kHz" },
        { "Cutoff", "2 kHz", "2.00 kHz" },
        { "Cutoff", "440Hz", "440 Hz" },
        { "Cutoff", "5 ms", "(refused)" },
        { "Cutoff", "25 kHz", "(refused)" }, // beyond the top by more than the tolerance
        { "Cutoff", "20.1 kHz", "20.0 kHz" }, // beyond it, but within
        // ms switching to s.
        { "Time", "100", "100.0 ms" },
        { "Time", "1", "1.00 s" },
        { "Time", "250 ms", "250.0 ms" },
        { "Time", "0.25 s", "250.0 ms" },
        { "Time", "1200000 us", "1.20 s" },
        { "Time", "2k", "(refused)" }, // "k" multiplies only against Hz
        // Percent.
        { "Mix", "50", "50.0 %" },
        { "Mix", "0.5 %", "0.5 %" },
        { "Mix", "40 %", "40.0 %" },
        { "Mix", "1", "1.0 %" },
        // dB from the label, with "-inf" at the bottom dropping out of the samples.
        { "Level", "-12 dB", "-12.0" },
        { "Level", "-12", "-12.0" },
        { "Level", "+6dB", "6.0" },
        { "Level", "3 Hz", "(refused)" },
        { "Level", "-90 dB", "(refused)" },
        // No unit at all: a written unit is ignored, only "k" multiplies.
        { "Amount", "2 kHz", "2" },
        { "Amount", "2k", "2000" },
        { "Amount", "2500", "2500" },
        // A unit only in the label, read as ms.
        { "Predelay", "250", "250.0" },
        { "Predelay", "0.25 s", "250.0" },
        { "Predelay", "250 Hz", "(refused)" },
        // Plug-ins whose own reading of a text lies or leaves 0..1 are overruled by the search.
        { "Drive", "6", "6.0" },
        { "Drive", "6 dB", "6.0" },
        { "Drive", "17.3", "17.3" },
        { "Width", "37", "37 %" },
        { "Width", "150 %", "150 %" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.parameter) + " <- " + c.text);
        auto* param = ParamAccess::findParameterByName (*units, c.parameter);
        ASSERT_NE (param, nullptr);
        juce::String message;
        EXPECT_EQ (placedText (*param, c.text, &message), c.display);
        // Refusals in this table carry no message; the ones that explain themselves follow in the
        // next test.
        EXPECT_EQ (message, "");
    }
}

TEST (UnitValues, AmbiguousBareNumbersAndFractionsOfPercentSayWhatToWrite)
{
    auto units = test::host (fixtures::kFxUnits);
    ASSERT_NE (units, nullptr);

    // A bare number is ambiguous in two ways. 20 on Cutoff fits both as Hz and as kHz; 5 on Time
    // fits neither, since 5 ms is under 10 ms and 5 s over 1.5 s. On Mix a number below 1 might be
    // meant as a share, so 0.123456 is offered as 12.346 %, rounded to three decimals.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        { "Time", "5", "\"5\" has no unit and this parameter reads 10.0 ms .. 1.50 s; write \"5 ms\" or \"5 s\"" },
        { "Cutoff", "20", "\"20\" has no unit and this parameter reads 20.0 Hz .. 20.0 kHz; write \"20 Hz\" or \"20 kHz\"" },
        { "Cutoff", "50000", "\"50000\" has no unit and this parameter reads 20.0 Hz .. 20.0 kHz; write \"50000 Hz\" or \"50000 kHz\"" },
        { "Mix", "0.5", "\"0.5\" would be 0.5 % of 0-100 %; write \"50 %\" for that share, or \"0.5 %\" if 0.5 % is meant" },
        { "Mix", "0.123456", "\"0.123456\" would be 0.123456 % of 0-100 %; write \"12.346 %\" for that share, or \"0.123456 %\" if 0.123456 % is meant" },
    };
    for (const auto& [name, text, expected] : cases)
    {
        SCOPED_TRACE (text);
        auto* param = ParamAccess::findParameterByName (*units, name);
        ASSERT_NE (param, nullptr);
        juce::String message;
        EXPECT_EQ (placedText (*param, text, &message), refused);
        EXPECT_EQ (message, expected);
        // Without a place for the message the answer must be the same refusal.
        EXPECT_TRUE (std::isnan (numberToNormalized (*param, text, nullptr)));
    }

    // The trap is only for a 0..100 % display: Width reads 0..200 %.
    auto* width = ParamAccess::findParameterByName (*units, "Width");
    EXPECT_EQ (placedText (*width, "0.5"), refused); // its display has no such fine steps
    EXPECT_EQ (placedText (*width, "1"), "1 %");
}

TEST (UnitValues, WordsAloneGiveNoNumber)
{
    auto switches = test::host (fixtures::kFxSwitches);
    ASSERT_NE (switches, nullptr);
    auto* power = ParamAccess::findParameterByName (*switches, "Power");
    juce::String message;
    // Power reads Off and On, which hold no number to compare 1 with, and the refusal is silent.
    EXPECT_TRUE (std::isnan (numberToNormalized (*power, "1", &message)));
    EXPECT_EQ (message, "");
}

TEST (UnitValues, RealPluginsAreSetInTheirOwnUnits)
{
    auto comp = test::hostSystemPlugin ("ZamComp.vst3");
    if (comp == nullptr)
        GTEST_SKIP() << "zam-plugins is not installed";

    // The displays carry no unit, so a written one is held against the parameter's label: 0.015 s
    // lands on 15 ms, and -20 ms is refused on a dB parameter.
    const PlacementCase cases[] = {
        { "Threshold", "-20 dB", "-20.000000" },
        { "Threshold", "-20", "-20.000000" },
        { "Attack", "15 ms", "15.000000" },
        { "Attack", "0.015 s", "15.000000" },
        { "Release", "250", "250.000000" },
        { "Ratio", "4", "4.000000" },
        { "Threshold", "-20 ms", "(refused)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.parameter) + " <- " + c.text);
        auto* param = ParamAccess::findParameterByName (*comp, c.parameter);
        ASSERT_NE (param, nullptr);
        const auto shown = placedText (*param, c.text);
        // Refused cases are compared as text, since getDoubleValue() would read "(refused)" as 0
        // and hide what came back.
        if (juce::String (c.display) == refused)
            EXPECT_EQ (shown, refused);
        else
            EXPECT_NEAR (shown.getDoubleValue(), juce::String (c.display).getDoubleValue(), 0.01);
    }
}
} // namespace morlex
