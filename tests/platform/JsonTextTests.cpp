/*
 * Checks the text that toJsonText makes of numbers, strings, arrays and objects, character for
 * character. Numbers must come out short and still be valid JSON, and control characters,
 * characters outside ASCII and broken ones as escapes. The object test also parses the text and
 * writes it again, which must give the same line.
 */
#include "platform/JsonText.h"

#include <gtest/gtest.h>

#include <limits>

namespace morlex
{
TEST (JsonText, NumbersComeOutInTheirShortestFormWithAtMostFifteenDecimals)
{
    struct Case
    {
        const char* name;
        juce::var value;
        const char* text;
    };
    // 0.1 + 0.2 is 0.30000000000000004; at 15 decimals the last 4 is gone, and without its
    // trailing zeros the rest is 0.3. A whole double keeps ".0", which sets it apart from an int.
    // 9007199254740993 is 2^53 + 1, which no double can hold, so the int64 must not pass through
    // one. JSON has no NaN or infinity, hence null.
    const Case cases[] = {
        { "a tenth", 0.1, "0.1" },
        { "a rounded figure", 7.3, "7.3" },
        { "a hundredth", -12.34, "-12.34" },
        { "a sum that is not quite a tenth", 0.1 + 0.2, "0.3" }, // 15 places cannot tell it from 0.3
        { "a whole double keeps its decimal", 3.0, "3.0" },
        { "zero", 0.0, "0.0" },
        { "a tiny value has no digits left", 1.0e-20, "0.0" },
        { "a tiny negative is not -0", -1.0e-20, "0.0" },
        { "fifteen places at most", 0.1234567890123456789, "0.123456789012346" },
        { "a large value", 123456789.125, "123456789.125" },
        { "beyond 1e15", 1.0e20, "1e+20" },
        { "an int", 42, "42" },
        { "an int64", (juce::int64) 9007199254740993LL, "9007199254740993" },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), "null" },
        { "infinity", std::numeric_limits<double>::infinity(), "null" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (toJsonText (c.value), c.text);
    }
}

TEST (JsonText, ObjectsAndArraysAreWrittenOnOneLineInOrderAndReadBack)
{
    // A DynamicObject is reference counted: once a var holds it, the last var to go deletes it, so
    // nothing is deleted by hand here.
    auto* inner = new juce::DynamicObject();
    inner->setProperty ("quote \"q\"", "line\nbreak");
    auto* object = new juce::DynamicObject();
    object->setProperty ("z", true);
    object->setProperty ("a", juce::Array<juce::var> { 1, 0.5, juce::var(), "x" });
    object->setProperty ("inner", juce::var (inner));
    // An undefined value has no form in JSON and is written as null, like the void one in the
    // array.
    object->setProperty ("nothing", juce::var::undefined());
    const juce::var value (object);

    const auto text = toJsonText (value);
    EXPECT_EQ (text, R"({"z": true, "a": [1, 0.5, null, "x"], "inner": {"quote \"q\"": "line\nbreak"}, "nothing": null})");
    EXPECT_FALSE (text.containsChar ('\n'));
    // The texts are compared rather than the values, because the undefined member comes back from
    // null and is no longer undefined.
    EXPECT_EQ (toJsonText (juce::JSON::parse (text)), text);
}
} // namespace morlex

namespace morlex
{
TEST (JsonText, EveryControlCharacterIsEscapedAsJsonRequiresByteForByte)
{
    struct Case
    {
        const char* name;
        juce::String text;
        const char* json;
    };
    const auto character = [] (juce::juce_wchar c) { return juce::String::charToString (c); };
    const Case cases[] = {
        { "bell", "bell" + character (0x07), R"("bell\u0007")" },
        { "backspace", character (0x08), R"("\b")" },
        { "tab", character (0x09), R"("\t")" },
        { "line feed", character (0x0a), R"("\n")" },
        { "vertical tab", character (0x0b), R"("\u000b")" },
        { "form feed", character (0x0c), R"("\f")" },
        { "carriage return", character (0x0d), R"("\r")" },
        { "escape", character (0x1b), R"("\u001b")" },
        { "unit separator", character (0x1f), R"("\u001f")" },
        { "start of heading", character (0x01), R"("\u0001")" },
        { "delete", character (0x7f), R"("\u007f")" },
        { "quote and backslash", "a\"b\\c", R"("a\"b\\c")" },
        { "plain ASCII stays as it is", "Gain 1/2 <b>", R"("Gain 1/2 <b>")" },
        { "outside ASCII", juce::String::fromUTF8 ("\xc3\xa9"), R"("\u00e9")" },
        { "outside the basic plane", character (0x1f3b5), R"("\ud83c\udfb5")" },
        // Text that was never checked (a file name, a plug-in's name) may hold what is no character.
        { "a surrogate", juce::String::fromUTF8 ("a\xed\xa0\x80" "b"), R"("a\ufffdb")" },
        { "a low surrogate", juce::String::fromUTF8 ("\xed\xbf\xbf"), R"("\ufffd")" },
        { "beyond U+10FFFF", juce::String::fromUTF8 ("\xf4\x90\x80\x80"), R"("\ufffd")" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (toJsonText (c.text), c.json);
        auto* object = new juce::DynamicObject();
        object->setProperty (juce::Identifier (c.text.isEmpty() ? juce::String ("x") : c.text), 1);
        EXPECT_EQ (toJsonText (juce::var (object)), "{" + juce::String (c.json) + ": 1}") << "a member name is escaped the same way";
    }
}
} // namespace morlex
