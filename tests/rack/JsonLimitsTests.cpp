/*
 * Holds JSON and XML text to fixed limits before it is parsed: nesting depth for both, plus length
 * and document type declarations for XML. Inputs sit at the limit and one step past it, 64 and 65
 * levels, so an off-by-one in the depth scan shows. The JSON scan is tried alone through
 * jsonDepthWithinLimit and together with the parser through parseJsonLimited, which also has to
 * leave its output void when it fails.
 */
#include "rack/platform/JsonLimits.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
juce::String nested (int depth, const juce::String& inner = {})
{
    return juce::String::repeatedString ("[", depth) + inner + juce::String::repeatedString ("]", depth);
}

juce::String nestedXml (int depth)
{
    juce::String text;
    // Every start tag is written before the first end tag, so all depth elements are open at once.
    for (int i = 0; i < depth; ++i)
        text << "<E a=\"" << i << "\">";
    for (int i = 0; i < depth; ++i)
        text << "</E>";
    return text;
}
} // namespace

TEST (JsonLimits, SixtyFourOpenBracketsParseAndSixtyFiveAreRefusedUnparsed)
{
    juce::var out;
    EXPECT_TRUE (parseJsonLimited (nested (64), out).wasOk());
    EXPECT_TRUE (out.isArray());

    // The refusal has to clear this value, not merely leave out untouched.
    out = 1;
    const auto refused = parseJsonLimited (nested (65), out);
    EXPECT_EQ (refused.getErrorMessage(), "JSON nested too deeply");
    EXPECT_TRUE (out.isVoid());

    // Depth counts brackets open at once, not brackets in total.
    EXPECT_TRUE (JsonLimits::jsonDepthWithinLimit ("[" + nested (63) + "," + nested (63) + "]"));
}

TEST (JsonLimits, BracketsInsideStringsDoNotCount)
{
    // In the escaped-backslash case the pair of backslashes is one character, so the next quote
    // ends the string and the first bracket plus 64 more makes 65. In the escaped-quote case the
    // string stays open and hides all 100 braces.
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

TEST (JsonLimits, XmlIsParsedOnlyWithinItsLengthDepthAndWithoutADtd)
{
    // The entity refers to itself twice, so expanding it would never end. In the over-long case
    // the attribute value alone has maxXmlLength characters, and the markup around it takes the
    // text past the limit.
    const struct { const char* name; juce::String text; bool parses; } cases[] = {
        { "a plain element", "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PLUGIN name=\"a > b\"/>", true },
        { "64 levels", nestedXml (64), true },
        { "65 levels", nestedXml (65), false },
        { "self-closing children add no depth", "<A>" + juce::String::repeatedString ("<B/>", 200) + "</A>", true },
        { "a comment hides its tags", "<A><!--" + nestedXml (100) + "--></A>", true },
        { "an entity declaration", "<!DOCTYPE a [<!ENTITY x \"&x;&x;\">]><a>&x;</a>", false },
        { "longer than the limit", "<A v=\"" + juce::String::repeatedString ("x", JsonLimits::maxXmlLength) + "\"/>", false },
        { "empty", "", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseXmlLimited (c.text) != nullptr, c.parses);
    }
}
} // namespace morlex
