#include "platform/JsonLimits.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace morlex
{
namespace
{
juce::String nested (int depth, const juce::String& inner = {})
{
    return juce::String::repeatedString ("[", depth) + inner + juce::String::repeatedString ("]", depth);
}
} // namespace

TEST (JsonLimits, SixtyFourOpenBracketsParseAndSixtyFiveAreRefusedUnparsed)
{
    juce::var out;
    EXPECT_TRUE (parseJsonLimited (nested (64), out).wasOk());
    EXPECT_TRUE (out.isArray());

    out = 1;
    const auto refused = parseJsonLimited (nested (65), out);
    EXPECT_EQ (refused.getErrorMessage(), "JSON nested too deeply");
    EXPECT_TRUE (out.isVoid());

    // Depth counts brackets open at once, not brackets in total.
    EXPECT_TRUE (JsonLimits::jsonDepthWithinLimit ("[" + nested (63) + "," + nested (63) + "]"));
}

TEST (JsonLimits, BracketsInsideStringsDoNotCount)
{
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
    juce::var out = 5;
    const auto result = parseJsonLimited ("{\"a\": ", out);
    EXPECT_TRUE (result.failed());
    EXPECT_NE (result.getErrorMessage(), "JSON nested too deeply");
    EXPECT_TRUE (out.isVoid());
}

TEST (JsonLimits, FilesAreReadOnlyWhenRegularWithinTheirSizeAndAsCheckedText)
{
    test::TemporaryFolder folder;
    const auto plain = folder.write ("plain.json", "{\"a\": 1}");
    const char withMark[] = "\xef\xbb\xbf{\"a\": 2}";
    const auto marked = folder.write ("marked.json", juce::MemoryBlock (withMark, sizeof (withMark) - 1));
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

    for (const auto& refused : { readJsonFile (plain, 7, out), readJsonFile (folder / "pipe.json", 64, out),
                                 readJsonFile (folder / "missing.json", 64, out) })
        EXPECT_EQ (refused.getErrorMessage(), "cannot read the file");
    EXPECT_TRUE (out.isVoid());
}
} // namespace morlex
