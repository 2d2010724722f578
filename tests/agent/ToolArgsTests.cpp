/*
 * Pins down how the argument readers turn loosely typed JSON values into integers, numbers, texts
 * and counters. Each test feeds a table of values through a one-member object and checks both the
 * verdict and what was written. The readers for integers, numbers and texts must leave the output
 * alone when they refuse, while the counter reader reports its verdict as a kind.
 */
#include "agent/ToolArgs.h"

#include <gtest/gtest.h>

#include <limits>

namespace morlex
{
namespace
{
// The var takes a counted reference to the new object, so nobody has to delete it.
juce::var argsWith (const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("x", value);
    return juce::var (object);
}

// Serves two ends: as a value it is a container the readers refuse, and as the arguments it is an
// object without the member "x".
juce::var anObject() { return juce::var (new juce::DynamicObject()); }
} // namespace

TEST (ToolArgs, IntegersAreReadFromEveryFormTheToolsAccept)
{
    struct Case
    {
        const char* name;
        juce::var value;
        bool accepted;
        int expected;
    };
    // Numbers are bounded by size and texts by digits, so the limits differ: the int64 1000000000
    // is read, but the same number as text has ten digits and is refused. A double may be off by
    // rounding, as 2.0000000001 is by 1e-10, but not by a real fraction.
    const Case cases[] = {
        { "int", 7, true, 7 },
        { "negative int", -3, true, -3 },
        { "int64 in range", (juce::int64) 1000000000, true, 1000000000 },
        { "int64 beyond 1e9", (juce::int64) 1000000001, false, 0 },
        { "whole double", 4.0, true, 4 },
        { "double within 1e-9 of a whole number", 2.0000000001, true, 2 },
        { "fractional double", 2.5, false, 0 },
        { "double beyond 1e9", 2.0e9, false, 0 },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), false, 0 },
        { "text", " 12 ", true, 12 },
        { "signed text", "-12", true, -12 },
        { "plus text", "+5", true, 5 },
        { "nine digits", "999999999", true, 999999999 },
        { "ten digits", "1000000000", false, 0 },
        { "fractional text", "1.5", false, 0 },
        { "sign only", "-", false, 0 },
        { "two signs", "--1", false, 0 },
        { "empty text", "", false, 0 },
        { "words", "two", false, 0 },
        { "boolean", true, false, 0 },
        { "object", anObject(), false, 0 },
        { "array", juce::Array<juce::var> { 1 }, false, 0 },
        { "null", juce::var(), false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // No case expects -99, so finding it afterwards proves that a refused value left the
        // caller's variable untouched.
        int out = -99;
        EXPECT_EQ (getIntArg (argsWith (c.value), "x", out), c.accepted);
        EXPECT_EQ (out, c.accepted ? c.expected : -99);
    }

    int out = -99;
    EXPECT_FALSE (getIntArg (anObject(), "x", out)) << "absent";
    EXPECT_FALSE (getIntArg (juce::var ("x"), "x", out)) << "arguments that are no object";
}

TEST (ToolArgs, NumbersAreReadFromNumbersAndNumericTexts)
{
    struct Case
    {
        const char* name;
        juce::var value;
        bool accepted;
        double expected;
    };
    // The bound of the integer reader does not hold here, as 5000000000 is accepted. A text must
    // be a number from end to end: "3 dB" and "1-2" both begin with one and are still refused.
    const Case cases[] = {
        { "int", 3, true, 3.0 },
        { "int64", (juce::int64) 5000000000LL, true, 5.0e9 },
        { "double", -2.5, true, -2.5 },
        { "text", " 0.5 ", true, 0.5 },
        { "exponent text", "1e3", true, 1000.0 },
        { "signed text", "-12", true, -12.0 },
        { "unit text", "3 dB", false, 0.0 },
        { "two numbers", "1-2", false, 0.0 },
        { "a dot", ".", false, 0.0 },
        { "empty", "  ", false, 0.0 },
        { "boolean", false, false, 0.0 },
        { "array", juce::Array<juce::var> { 1 }, false, 0.0 },
        { "null", juce::var(), false, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        double out = -99.0;
        EXPECT_EQ (getNumberArg (argsWith (c.value), "x", out), c.accepted);
        EXPECT_EQ (out, c.accepted ? c.expected : -99.0);
    }
}

TEST (ToolArgs, TextsAreAnyValueButContainersAndNothing)
{
    struct Case
    {
        const char* name;
        juce::var value;
        bool accepted;
        const char* expected;
    };
    // A boolean reads as the text "1", and an empty text is refused just as null is, so a caller
    // never receives an empty text as a given value.
    const Case cases[] = {
        { "text", "Comp", true, "Comp" },
        { "number", 2, true, "2" },
        { "boolean", true, true, "1" },
        { "empty text", "", false, "" },
        { "object", anObject(), false, "" },
        { "array", juce::Array<juce::var> { "a" }, false, "" },
        { "null", juce::var(), false, "" },
        { "undefined", juce::var::undefined(), false, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String out = "untouched";
        EXPECT_EQ (getStringArg (argsWith (c.value), "x", out), c.accepted);
        // Both arms are made juce::String so that the texts are compared, not the pointers.
        EXPECT_EQ (out, c.accepted ? juce::String (c.expected) : juce::String ("untouched"));
    }
}

TEST (ToolArgs, CountersRefuseWhatIsNoWholeNumberOfTheSixtyFourBitRange)
{
    using Kind = CounterArg::Kind;
    struct Case
    {
        const char* name;
        juce::var value;
        Kind kind;
        std::int64_t expected;
    };
    // The two values at the top of the range show why the type matters: 9223372036854775807 fits
    // an int64 exactly, but as a double it would round up to 2^63, which is one too many. A range
    // check on doubles therefore has to exclude 2^63 itself.
    const Case cases[] = {
        { "int", 12, Kind::given, 12 },
        { "text", "12", Kind::given, 12 },
        { "whole double", 12.0, Kind::given, 12 },
        { "large int64", (juce::int64) 9223372036854775807LL, Kind::given, 9223372036854775807LL },
        { "fractional", 12.5, Kind::refused, 0 },
        { "negative", -1, Kind::refused, 0 },
        { "huge double", 1.0e300, Kind::refused, 0 },
        { "2^63", 9223372036854775808.0, Kind::refused, 0 },
        { "huge text", "1e300", Kind::refused, 0 },
        { "infinity", std::numeric_limits<double>::infinity(), Kind::refused, 0 },
        { "boolean", true, Kind::refused, 0 },
        { "words", "abc", Kind::refused, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto read = getCounterArg (argsWith (c.value), "x");
        EXPECT_EQ (read.kind, c.kind);
        // The value is compared for given counters alone; the 0 in the refused rows is just a
        // filler.
        if (c.kind == Kind::given)
        {
            EXPECT_EQ (read.value, c.expected);
        }
    }
    // Absent is kept apart from refused, so that a caller can let a missing counter pass and still
    // reject an unreadable one.
    EXPECT_EQ (getCounterArg (anObject(), "x").kind, Kind::absent);
}
} // namespace morlex
