/*
 * Checks how text from the plug-in scanner is taken in. One test feeds a mixed string to
 * descriptions() and expects just the two real entries back, in order; the other reads result
 * files from a temporary folder, covering damaged UTF-8, a pipe, a missing file and an oversized
 * one.
 */
#include "catalogue/ScanOutput.h"
#include "support/PluginDescriptions.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace morlex
{
namespace
{
juce::String descriptionLine (const juce::String& name)
{
    return test::vst3Description (name, "/plugins/" + name + ".vst3").createXml()->toString (juce::XmlElement::TextFormat().singleLine());
}
} // namespace

TEST (ScanOutput, OnlyLinesThatAreDescriptionsWithinTheReadersLimitsAreTaken)
{
    // A plug-in inside the scanner can write anything here, as deep as it likes.
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<PLUGIN>";
    const auto output = descriptionLine ("Alpha") + "\n\n" + juce::String (deep.data(), deep.size()) + "\r\n"
                        + "<!DOCTYPE a [<!ENTITY x \"&x;&x;\">]><PLUGIN name=\"&x;\"/>\n" + "not xml\n" + descriptionLine ("Beta") + "\r\n";

    const auto found = ScanOutput::descriptions (output);
    ASSERT_EQ (found.size(), 2u);
    EXPECT_EQ (found[0].name, "Alpha");
    EXPECT_EQ (found[1].name, "Beta");
}

TEST (ScanOutput, TheResultFileIsReadAsCheckedTextUpToItsLimitAndOnlyWhenRegular)
{
    test::TemporaryFolder folder;

    // Cut inside a character, as a scanner that died mid-write leaves it.
    const char cut[] = "<PLUGIN name=\"\xc3\xa4\xf0\x9f";
    // sizeof - 1 leaves out the literal's closing zero. The last two bytes begin a four-byte
    // character that is cut off, and each of them comes back as one U+FFFD.
    const auto file = folder.write ("result.txt", juce::MemoryBlock (cut, sizeof (cut) - 1));
    EXPECT_EQ (ScanOutput::readResultFile (file), juce::String (juce::CharPointer_UTF8 ("<PLUGIN name=\"\xc3\xa4\xef\xbf\xbd\xef\xbf\xbd")));

    ASSERT_EQ (::mkfifo ((folder / "pipe.txt").getFullPathName().toRawUTF8(), 0600), 0);
    // No process writes to this pipe, so a plain blocking open would hang here.
    EXPECT_EQ (ScanOutput::readResultFile (folder / "pipe.txt"), "");
    EXPECT_EQ (ScanOutput::readResultFile (folder / "missing.txt"), "");

    // Ten bytes over the limit: the text is cut at maxResultBytes, not refused.
    const auto big = folder.write ("big.txt", juce::String::repeatedString ("x", (int) ScanOutput::maxResultBytes + 10));
    EXPECT_EQ (ScanOutput::readResultFile (big).length(), (int) ScanOutput::maxResultBytes);
}
} // namespace morlex
