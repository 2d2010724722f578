/*
 * Runs tables of byte strings through utf8Text and isUtf8Text, and code points through
 * isUnicodeScalar. The two text functions are held against each other: input counts as well formed
 * exactly when conversion gives back the same bytes, and converted text must itself pass the
 * check.
 */
#include "platform/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace morlex
{
TEST (Utf8Text, OnlySequencesInTheRangesOfRfc3629AreKeptEveryOtherByteIsAReplacement)
{
    const std::string r = "\xef\xbf\xbd"; // U+FFFD
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // Malformed input yields one replacement per byte, not one per sequence: C0 AF would decode to
    // 2F, a slash that ASCII writes in one byte, so both bytes are replaced. In a cut sequence the
    // intact part stays: 'a' E2 82 becomes 'a' and two replacements.
    const Case cases[] = {
        { "ASCII", "abc", "abc" },
        { "two bytes", "\xc3\xa9", "\xc3\xa9" },
        { "three bytes", "\xe2\x82\xac", "\xe2\x82\xac" },
        { "four bytes", "\xf0\x9f\x8e\xb8", "\xf0\x9f\x8e\xb8" },
        { "U+D7FF, below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf" },
        { "U+E000, above them", "\xee\x80\x80", "\xee\x80\x80" },
        { "U+10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80" },
        { "U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf" },
        { "a high surrogate", "\xed\xa0\x80", r + r + r },
        { "a low surrogate", "\xed\xbf\xbf", r + r + r },
        { "an overlong slash in two bytes", "\xc0\xaf", r + r },
        { "an overlong slash in three bytes", "\xe0\x80\xaf", r + r + r },
        { "an overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", r + r + r + r },
        { "U+110000", "\xf4\x90\x80\x80", r + r + r + r },
        { "a lead beyond F4", "\xf5\x80\x80\x80", r + r + r + r },
        { "a cut sequence", "a\xe2\x82", "a" + r + r },
        { "a lone continuation byte", "\x80z", r + "z" },
        { "a lead followed by ASCII", "\xc3" "A", r + "A" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto text = utf8Text (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (std::string (text.toRawUTF8()), c.text);
        EXPECT_EQ (isUtf8Text (c.bytes.data(), c.bytes.size()), c.bytes == c.text);
        EXPECT_TRUE (isUtf8Text (text.toRawUTF8(), text.getNumBytesAsUTF8())) << "what comes out is always well formed";
    }

    // The table's strings end at their first zero, so this case needs an array with an explicit
    // size of 3. The text stops before the zero and loses the 'b', and the check refuses the bytes
    // although each is ASCII.
    const char withZero[] = { 'a', 0, 'b' };
    EXPECT_EQ (utf8Text (withZero, sizeof (withZero)), "a");
    EXPECT_FALSE (isUtf8Text (withZero, sizeof (withZero)));
}

TEST (Utf8Text, AScalarValueIsAnyCodePointUpToU10ffffButTheSurrogates)
{
    // Values sit on both sides of each border: D7FF and D800, DFFF and E000, 10FFFF and 110000.
    // DBFF and DC00 show that the high and low surrogates are refused alike.
    const struct { juce::juce_wchar c; bool scalar; } cases[] = {
        { 0, true }, { 0xd7ff, true }, { 0xd800, false }, { 0xdbff, false }, { 0xdc00, false },
        { 0xdfff, false }, { 0xe000, true }, { 0x10ffff, true }, { 0x110000, false }, { 0x7fffffff, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.c);
        EXPECT_EQ (isUnicodeScalar (c.c), c.scalar);
    }
}
} // namespace morlex
