/*
 * Feeds XML texts to the limit checks that stand in front of the framework's parser and compares
 * the verdicts. Named rows go through parseXmlLimited, which yields an element tree or null, and
 * through XmlLimits::withinLimits, which yields the bare yes or no. Most texts are built to sit
 * right at a limit or to be read differently by a scan and by the parser. The last test reads the
 * outer element alone, then turns to files, where size and file type count as well.
 */
#include "platform/XmlLimits.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace morlex
{
namespace
{
// Depth 2 gives <E a="0"><E a="1"></E></E>. At 200,000 levels the text is 3,488,890 bytes, so it
// fits the 8 MiB of `large` and only its depth can get it refused.
juce::String nestedXml (int depth)
{
    // Built in a standard string: the framework's strings grow by what each append needs.
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<E a=\"" + std::to_string (i) + "\">";
    for (int i = 0; i < depth; ++i)
        text += "</E>";
    return juce::String (text.data(), text.size());
}

juce::String u8 (const char* text) { return juce::CharPointer_UTF8 (text); }

const XmlReadLimits large { 8 * 1024 * 1024, 64 };
} // namespace

TEST (XmlLimits, XmlIsParsedOnlyWithinItsLengthDepthAndWithoutADtd)
{
    // The 64 and 65 level rows pin the depth limit from both sides. The 200 siblings all sit at
    // level two, so a count of tags instead of open elements would fail that row. The overlong
    // value holds maxBytes characters, and the nine of markup around it take the text over the
    // limit.
    const struct { const char* name; juce::String text; bool parses; } cases[] = {
        { "a plain element", "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PLUGIN name=\"a > b\"/>", true },
        { "64 levels", nestedXml (64), true },
        { "65 levels", nestedXml (65), false },
        { "self-closing children add no depth", "<A>" + juce::String::repeatedString ("<B/>", 200) + "</A>", true },
        { "a comment hides its tags", "<A><!--" + nestedXml (100) + "--></A>", true },
        { "an entity declaration", "<!DOCTYPE a [<!ENTITY x \"&x;&x;\">]><a>&x;</a>", false },
        { "longer than the limit", "<A v=\"" + juce::String::repeatedString ("x", (int) XmlReadLimits().maxBytes) + "\"/>", false },
        { "empty", "", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseXmlLimited (c.text) != nullptr, c.parses);
    }
}
TEST (XmlLimits, NestingThatOnlyTheParsersOwnReadingRevealsIsRefused)
{
    // Each text opens far more than 64 elements in the parser's reading; a scan that took
    // quotes, entities or markup differently would count fewer and let the parser recurse.
    const auto bare = juce::String::repeatedString ("<E>", 100) + juce::String::repeatedString ("</E>", 100);
    // `bare` has no attributes because a quote inside it would end the quoted stretch it is placed
    // in. The entity row drops the closing tags, leaving 100 elements open.
    const struct { const char* name; juce::String text; } cases[] = {
        { "200,000 levels", nestedXml (200000) },
        { "a quote where an attribute name belongs", "<R><A \"" + bare + "\"></R>" },
        { "a stray quote after an attribute", "<R><A b='x' '" + bare + "'></R>" },
        { "an unknown entity, whose name is parsed again as markup", "<A>&" + nestedXml (100).replace ("</E>", "") + ";</A>" },
        { "a character reference that swallows a tag", "<A>&#1" + nestedXml (100) + "</A>" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Null from the parse alone could also mean that the parser recursed and then failed, so
        // the scan's own verdict is checked first.
        EXPECT_FALSE (XmlLimits::withinLimits (c.text, large, XmlScope::wholeDocument));
        EXPECT_EQ (parseXmlLimited (c.text, large), nullptr);
    }
}

TEST (XmlLimits, TextThatWouldLeadTheParserPastItsEndOrOutOfAsciiNamesIsRefused)
{
    // `within` is no promise of well-formed XML: the cut-off decimal reference passes although its
    // tag never ends. The white space row splits its literal because the b would otherwise be read
    // as another digit of the hex escape. The last three rows encode U+D800, a slash in three
    // bytes and U+110000.
    const struct { const char* name; juce::String text; bool within; } cases[] = {
        { "a hex reference cut off by the end of a value", "<A b=\"&#x4", false },
        { "a hex reference cut off by the end of the text", "<A>&#x", false },
        { "a whole hex reference", "<A b=\"&#x41;\"/>", true },
        { "a decimal reference cut off by the end", "<A b=\"&#65", true },
        { "the five named references in any case", "<A b=\"&amp;&LT;&gt;&quot;&Apos;\">&amp;</A>", true },
        { "a name outside ASCII", u8 ("<\xc3\x84/>"), false },
        { "an attribute name outside ASCII", u8 ("<A \xc3\x84=\"1\"/>"), false },
        { "white space outside ASCII inside a tag", u8 ("<A\xe3\x80\x80" "b=\"1\"/>"), false },
        { "values and text outside ASCII", u8 ("<A b=\"\xc3\x84\xe2\x82\xac\"> \xe3\x80\x80\xf0\x9f\x98\x80 </A>"), true },
        // A state chunk's bytes reach the parser unchecked; what UTF-8 cannot hold is refused.
        { "a surrogate in a value", u8 ("<A b=\"\xed\xa0\x80\"/>"), false },
        { "an overlong slash in the text", u8 ("<A>\xe0\x80\xaf</A>"), false },
        { "a code point beyond U+10FFFF", u8 ("<A>\xf4\x90\x80\x80</A>"), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (XmlLimits::withinLimits (c.text, large, XmlScope::wholeDocument), c.within);
    }

    const auto parsed = parseXmlLimited (u8 ("<A b=\"\xc3\x84\xe2\x82\xac\"/>"));
    ASSERT_NE (parsed, nullptr);
    EXPECT_EQ (parsed->getStringAttribute ("b"), u8 ("\xc3\x84\xe2\x82\xac"));
}

TEST (XmlLimits, TheOuterElementAloneIsReadWhateverNestsInsideIt)
{
    const auto deep = "<Preset Gain=\"0.5\">" + nestedXml (200000) + "</Preset>";
    // Large enough to matter, yet below the 8 MiB of `large`, so the refusal that follows comes
    // from depth.
    ASSERT_GT (deep.getNumBytesAsUTF8(), 1000000u);

    EXPECT_EQ (parseXmlLimited (deep, large, XmlScope::wholeDocument), nullptr);
    const auto outer = parseXmlLimited (deep, large, XmlScope::outerElementOnly);
    ASSERT_NE (outer, nullptr);
    EXPECT_EQ (outer->getStringAttribute ("Gain"), "0.5");
    EXPECT_EQ (outer->getNumChildElements(), 0);

    // Files: within the size limit and regular only.
    test::TemporaryFolder folder;
    const auto file = folder.write ("preset.xml", "<Preset Gain=\"0.5\"/>");
    EXPECT_NE (readXmlFile (file, large, XmlScope::wholeDocument), nullptr);
    EXPECT_EQ (readXmlFile (file, { 10, 64 }, XmlScope::wholeDocument), nullptr);
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did so
    // before checking the file type would hang here.
    ASSERT_EQ (::mkfifo ((folder / "pipe.xml").getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_EQ (readXmlFile (folder / "pipe.xml", large, XmlScope::wholeDocument), nullptr);
}
} // namespace morlex
