/*
 * Checks the limits that parseJsonLimited and readJsonFile put around the JSON parser: bracket
 * depth, integer size, a minus without a number, escapes of no character, and which files are
 * read. Most tests put a value in the output first, so that a refusal has to clear it. Messages
 * are compared where the caller must be able to tell one refusal from another.
 */
#include "platform/JsonLimits.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

namespace morlex
{
namespace
{
// Opens and closes the same number of brackets around the inner text: nested (2, "1") is "[[1]]",
// and without inner text the innermost array is empty.
juce::String nested (int depth, const juce::String& inner = {})
{
    return juce::String::repeatedString ("[", depth) + inner + juce::String::repeatedString ("]", depth);
}
} // namespace

// The last text here has 1 + 63 + 63 = 127 opening brackets, but the first inner group closes
// before the second opens, so the depth peaks at 64.
TEST (JsonLimits, SixtyFourOpenBracketsParseAndSixtyFiveAreRefusedUnparsed)
{
    juce::var out;
    EXPECT_TRUE (parseJsonLimited (nested (64), out).wasOk());
    EXPECT_TRUE (out.isArray());

    // A value left in the output shows that a refusal resets it to void.
    out = 1;
    const auto refused = parseJsonLimited (nested (65), out);
    EXPECT_EQ (refused.getErrorMessage(), "JSON nested too deeply");
    EXPECT_TRUE (out.isVoid());

    // Depth counts brackets open at once, not brackets in total.
    EXPECT_TRUE (JsonLimits::jsonDepthWithinLimit ("[" + nested (63) + "," + nested (63) + "]"));
}

TEST (JsonLimits, BracketsInsideStringsDoNotCount)
{
    // In the escaped quote row the string goes on past \" and hides its braces. In the escaped
    // backslash row the second backslash belongs to the first, so the quote after it closes the
    // string and the depth is 1 + 64 = 65, one too many.
    const struct { const char* name; juce::String text; bool within; } cases[] = {
        { "double-quoted", "[\"" + juce::String::repeatedString ("[", 100) + "\"]", true },
        { "after an escaped quote", "[\"\\\"" + juce::String::repeatedString ("{", 100) + "\"]", true },
        { "single-quoted", "['" + juce::String::repeatedString ("[", 100) + "']", true },
        { "escaped backslash ends the string", "[\"\\\\\"" + nested (64) + "]", false },
        { "stray closers never go below zero", "]]]]" + nested (64), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (JsonLimits::jsonDepthWithinLimit (c.text), c.within);
    }
}

TEST (JsonLimits, ParserMessagesPassThroughAndLeaveNothing)
{
    // The text stops after the colon at depth 1, so the failure is the parser's own and its
    // message must not be the one about nesting.
    juce::var out = 5;
    const auto result = parseJsonLimited ("{\"a\": ", out);
    EXPECT_TRUE (result.failed());
    EXPECT_NE (result.getErrorMessage(), "JSON nested too deeply");
    EXPECT_TRUE (out.isVoid());
}

TEST (JsonLimits, IntegersBeyondSixtyFourBitsAndAMinusWithoutANumberAreRefused)
{
    struct Case
    {
        const char* name;
        const char* json;
        bool read;
    };
    // An integer taken modulo 2^64 would look valid: 18446744073709551617 turns into 1, and
    // 36893488147419103232, which is 2^65, into 0. The limit goes by value and not by the number
    // of digits, as the row of leading zeros shows. Digits inside quotes are text, and a fraction
    // or an exponent makes a double, so neither is held to 64 bits.
    const Case cases[] = {
        { "the largest int64", R"({"n": 9223372036854775807})", true },
        { "the smallest but one", R"({"n": -9223372036854775807})", true },
        { "one beyond", R"({"n": 9223372036854775808})", false },
        { "2^64 + 1, which wraps to 1", R"({"n": 18446744073709551617})", false },
        { "-(2^64 - 1), which wraps to 1", R"({"n": -18446744073709551615})", false },
        { "deep in an array", R"({"a": [1, [2, 36893488147419103232]]})", false },
        { "leading zeros count for nothing", R"({"n": 000000000000000000000000001})", true },
        { "a fraction is a double", R"({"n": 18446744073709551617.5})", true },
        { "an exponent is a double", R"({"n": 1e+300, "m": 2E-3})", true },
        { "digits in a text", R"({"n": "18446744073709551617"})", true },
        { "digits in a member name", R"({"18446744073709551617": 1})", true },
        { "a minus with white space", R"({"n": - 5})", true },
        { "a minus alone", R"({"n": [-]})", false },
        { "a minus before a letter", R"({"n": -x})", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::var out = 7;
        const auto result = parseJsonLimited (c.json, out);
        EXPECT_EQ (result.wasOk(), c.read) << result.getErrorMessage();
        EXPECT_EQ (out.isObject(), c.read);
    }

    juce::var out;
    // Success alone would not show a value that was rounded or lost its sign, so both numbers are
    // read back.
    ASSERT_TRUE (parseJsonLimited (R"({"n": 9223372036854775807, "m": - 5})", out).wasOk());
    EXPECT_EQ ((juce::int64) out["n"], std::numeric_limits<juce::int64>::max());
    EXPECT_EQ ((int) out["m"], -5);
    EXPECT_EQ (parseJsonLimited (R"({"slot": 18446744073709551617})", out).getErrorMessage(),
               "JSON number out of range (an integer beyond 64 bits)");
    EXPECT_EQ (parseJsonLimited ("[-]", out).getErrorMessage(), "JSON minus sign without a number");
}

TEST (JsonLimits, EscapesOfNoCharacterReadAsReplacementsAndPairsAsTheirCharacter)
{
    const auto utf8 = [] (const char* bytes) { return juce::String::fromUTF8 (bytes); };
    struct Case
    {
        const char* name;
        const char* json;
        juce::String text;
    };
    // The bytes ef bf bd are U+FFFD, the replacement character. Of two high surrogates the first
    // stands alone and is replaced, while the second pairs with the low one: 0x10000 + 0x3c *
    // 0x400 + 0x3b8 = U+1F3B8. Some literals are split after \xbd because a hex escape swallows
    // every hex digit that follows it, such as the letter b or A.
    const Case cases[] = {
        { "U+0000", R"(["a\u0000b"])", utf8 ("a\xef\xbf\xbd" "b") },
        { "a lone high surrogate", R"(["\ud800"])", utf8 ("\xef\xbf\xbd") },
        { "a lone low surrogate", R"(["\udc00x"])", utf8 ("\xef\xbf\xbdx") },
        { "a high surrogate before a letter", R"(["\ud83c\u0041"])", utf8 ("\xef\xbf\xbd" "A") },
        { "two high surrogates", R"(["\ud83c\ud83c\udfb8"])", utf8 ("\xef\xbf\xbd\xf0\x9f\x8e\xb8") },
        { "a pair", R"(["\ud83c\udfb8"])", utf8 ("\xf0\x9f\x8e\xb8") },
        { "a pair in capitals", R"(["\uD83C\uDFB8!"])", utf8 ("\xf0\x9f\x8e\xb8!") },
        { "single quotes", R"(['\ud800'])", utf8 ("\xef\xbf\xbd") },
        { "an escaped backslash before u", R"(["\\ud800"])", "\\ud800" },
        { "other escapes stay", R"(["\u00e9\n\""])", utf8 ("\xc3\xa9\n\"") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::var out;
        const auto result = parseJsonLimited (c.json, out);
        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (out[0].toString(), c.text);
        EXPECT_EQ (out[0].toString().getNumBytesAsUTF8(), c.text.getNumBytesAsUTF8());
    }

    // A member name is a text like any other; a cut escape is still the parser's error.
    juce::var out;
    // The name is looked up by index, since what is checked is the name itself.
    ASSERT_TRUE (parseJsonLimited (R"({"k\u0000": 1})", out).wasOk());
    EXPECT_EQ (out.getDynamicObject()->getProperties().getName (0).toString(), utf8 ("k\xef\xbf\xbd"));
    EXPECT_TRUE (parseJsonLimited (R"(["\ud8"])", out).failed());
}

TEST (JsonLimits, FilesAreReadOnlyWhenRegularWithinTheirSizeAndAsCheckedText)
{
    test::TemporaryFolder folder;
    const auto plain = folder.write ("plain.json", "{\"a\": 1}");
    // The first three bytes are the UTF-8 byte-order mark. The size leaves out the literal's
    // closing null, which is no part of the file.
    const char withMark[] = "\xef\xbb\xbf{\"a\": 2}";
    const auto marked = folder.write ("marked.json", juce::MemoryBlock (withMark, sizeof (withMark) - 1));
    // f0 opens a four-byte character, but the quote comes after two bytes. Each stray byte is read
    // as one U+FFFD, so two are expected below.
    const char broken[] = "{\"a\": \"\xf0\x9f\"}";
    const auto cut = folder.write ("cut.json", juce::MemoryBlock (broken, sizeof (broken) - 1));
    ASSERT_EQ (::mkfifo ((folder / "pipe.json").getFullPathName().toRawUTF8(), 0600), 0);

    juce::var out;
    ASSERT_TRUE (readJsonFile (plain, 64, out).wasOk());
    EXPECT_EQ ((int) out["a"], 1);
    ASSERT_TRUE (readJsonFile (marked, 64, out).wasOk());
    EXPECT_EQ ((int) out["a"], 2);
    ASSERT_TRUE (readJsonFile (cut, 64, out).wasOk());
    EXPECT_EQ (out["a"].toString(), juce::String (juce::CharPointer_UTF8 ("\xef\xbf\xbd\xef\xbf\xbd")));

    // The plain file has 8 bytes, so a limit of 7 is one short. A file too large, a pipe and a
    // missing file share one message, and the output, which still held an object, ends up void.
    for (const auto& refused : { readJsonFile (plain, 7, out), readJsonFile (folder / "pipe.json", 64, out),
                                 readJsonFile (folder / "missing.json", 64, out) })
        EXPECT_EQ (refused.getErrorMessage(), "cannot read the file");
    EXPECT_TRUE (out.isVoid());
}
} // namespace morlex
