/*
 * Checks how PluginScanner keeps its lists on disk: what a load accepts, what a save writes, when
 * a change made by another process is noticed, what the scan log holds and how file stamps are
 * built. Each test gets a temporary data folder of its own, writes files there byte by byte or
 * through a PluginScanner, and compares raw bytes or the lists in memory. The lists stay empty
 * until loadLists is called. After that, reloadIfChanged compares the folder with its state at the
 * last load or save. No scanner process is started here.
 */
#include "catalogue/PluginScanner.h"
#include "support/ScratchSpace.h"
#include "support/HostedPlugins.h"
#include "support/PluginDescriptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace morlex
{
namespace
{
/** Writes the bytes exactly as given (JUCE's text writer would turn "\n" into CR LF). */
void writeBytes (const juce::File& file, const juce::String& text)
{
    // The two false arguments give UTF-8 without a byte order mark, and the null line ending
    // leaves the line breaks alone. A failed ASSERT leaves this helper but not the test that
    // called it.
    ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
}

// Reads a file back with its line breaks untouched, so that LF and CR LF can be told apart. A file
// that cannot be read gives an empty string.
juce::String bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.toString();
}

/** year-month-dayThh:mm:ss.mmm, then Z or a signed hh:mm offset. */
bool isIsoTimeWithMilliseconds (const juce::String& text)
{
    // In a shape, 9 stands for any digit and every other character for itself. The lengths are
    // compared first, so the index stays inside both strings.
    const auto matches = [] (const juce::String& part, const char* shape)
    {
        if (part.length() != (int) std::strlen (shape))
            return false;
        for (int i = 0; i < part.length(); ++i)
            if (shape[i] == '9' ? ! juce::CharacterFunctions::isDigit (part[i]) : part[i] != (juce::juce_wchar) shape[i])
                return false;
        return true;
    };
    // The shape up to the milliseconds is 23 characters long, so "2026-12-21T06:00:00.000Z" splits
    // into the time and "Z".
    const auto stamp = text.substring (0, 23);
    const auto offset = text.substring (23);
    return matches (stamp, "9999-99-99T99:99:99.999")
           && (offset == "Z" || ((offset[0] == '+' || offset[0] == '-') && matches (offset.substring (1), "99:99")));
}

/** Sets a file's modification time to the given second and nanoseconds past it. */
void setModified (const juce::File& file, time_t seconds, long nanoseconds)
{
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
    ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
}

/** fs(x): the modification time in milliseconds, a colon and the size. */
juce::String timeAndSize (const juce::File& file)
{
    struct stat info {};
    // "0:0" for a file that cannot be read is also what a bundle's stamp holds in the place of an
    // absent Info.plist.
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return "0:0";
    // The seconds are widened to 64 bits before the multiplication, and the nanoseconds are cut to
    // whole milliseconds: 1700000000 s and 600000000 ns give 1700000000600.
    return juce::String ((juce::int64) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000) + ":"
           + juce::String ((juce::int64) info.st_size);
}

// The id is derived from the name, so that descriptions with different names count as different
// plug-ins in the known list.
juce::PluginDescription describedAs (const juce::String& name, const juce::String& file)
{
    auto description = test::vst3Description (name, file);
    description.manufacturerName = "Maker";
    description.uniqueId = name.hashCode();
    return description;
}

class PluginScannerLists : public testing::Test
{
protected:
    // The holder supplies a unique name and nothing on disk, so the folder is made here. TearDown
    // deletes it with its contents, which the holder would not do for a folder that still has
    // files in it.
    void SetUp() override { ASSERT_TRUE (folderHolder.getFile().createDirectory()); }
    void TearDown() override { folderHolder.getFile().deleteRecursively(); }

    juce::File folder() const { return folderHolder.getFile(); }
    juce::File file (const char* name) const { return folder().getChildFile (name); }

    juce::TemporaryFile folderHolder;
};
} // namespace

TEST_F (PluginScannerLists, TheDefaultFolderIsTheUsersDataFolder)
{
    // The variable's value is the default folder itself, with no subfolder added to it.
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", folder().getFullPathName());
    EXPECT_EQ (PluginScanner::defaultFolder(), folder());
}

TEST_F (PluginScannerLists, ListFilesDropBlankLinesAndSaveWithCrLfBetweenLines)
{
    // These files mix LF, CR LF and lone CR, with and without a break after the last entry. A line
    // of nothing but spaces counts as blank, while " T " keeps its spaces.
    writeBytes (file ("blacklist.txt"), "   \nA\r\n\r\nB");
    writeBytes (file ("quarantined.txt"), "Q1\rQ2\r");
    writeBytes (file ("timed_out.txt"), " T \n");
    writeBytes (file ("missing.txt"), "");

    PluginScanner catalogue (test::formatManager(), folder());
    EXPECT_TRUE (catalogue.getBlacklist().isEmpty()) << "nothing is read before loadLists";
    ASSERT_TRUE (catalogue.loadLists());

    EXPECT_EQ (catalogue.getBlacklist(), juce::StringArray ({ "A", "B" }));
    EXPECT_EQ (catalogue.getQuarantined(), juce::StringArray ({ "Q1", "Q2" }));
    EXPECT_EQ (catalogue.getTimedOut(), juce::StringArray ({ " T " })) << "entries are not trimmed";
    EXPECT_TRUE (catalogue.getMissing().isEmpty());
    // The entries of blacklist.txt are handed on to the known list's own blacklist as well.
    EXPECT_EQ (catalogue.getKnownList().getBlacklistedFiles(), juce::StringArray ({ "A", "B" }));

    ASSERT_TRUE (catalogue.saveLists());
    // The breaks stand between entries and none follows the last one, so a list of one entry is
    // saved as the bare entry and an empty list as an empty file.
    EXPECT_EQ (bytesOf (file ("blacklist.txt")), "A\r\nB");
    EXPECT_EQ (bytesOf (file ("quarantined.txt")), "Q1\r\nQ2");
    EXPECT_EQ (bytesOf (file ("timed_out.txt")), " T ");
    EXPECT_EQ (bytesOf (file ("missing.txt")), "");
    EXPECT_EQ (bytesOf (file ("scan_stamps.txt")), "");

    // No temporary sibling is left behind.
    EXPECT_EQ (folder().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 6);
    // The six files are the known list, the four text lists and the stamps. That count leaves
    // hidden files out, so a temporary file with a leading dot needs this second count.
    EXPECT_EQ (folder().getNumberOfChildFiles (juce::File::findFilesAndDirectories, ".*"), 0);
}

TEST_F (PluginScannerLists, StampLinesSplitAtTheFirstTabAndTheLaterLineWins)
{
    // X occurs twice and keeps "later". Z is cut at its first tab, so its stamp is "one\ttwo". The
    // line without a tab and the blank line are dropped, and A, with nothing after its tab, stays
    // with an empty stamp.
    writeBytes (file ("scan_stamps.txt"), "X\tfirst\r\nZ\tone\ttwo\r\nno tab here\r\n\r\nX\tlater\r\nA\t");
    PluginScanner catalogue (test::formatManager(), folder());
    catalogue.loadLists();

    const PluginScanner::Stamps expected { { "A", "" }, { "X", "later" }, { "Z", "one\ttwo" } };
    EXPECT_EQ (catalogue.getStamps(), expected);

    // The stamps are written in the order of their keys, not in the order they were read.
    ASSERT_TRUE (catalogue.saveLists());
    EXPECT_EQ (bytesOf (file ("scan_stamps.txt")), "A\t\r\nX\tlater\r\nZ\tone\ttwo");

    // A stamps file that is gone empties the stamps; the other lists keep what they have.
    file ("scan_stamps.txt").deleteFile();
    catalogue.loadLists();
    EXPECT_TRUE (catalogue.getStamps().empty());
}

TEST_F (PluginScannerLists, AListFileThatIsGoneLeavesItsListAsItIs)
{
    writeBytes (file ("blacklist.txt"), "A");
    // A known list that is not XML gives no plug-ins and does not keep the other lists from
    // loading.
    writeBytes (file ("known_plugins.xml"), "not xml at all <");
    PluginScanner catalogue (test::formatManager(), folder());
    catalogue.loadLists();
    EXPECT_EQ (catalogue.getKnownList().getNumTypes(), 0);
    EXPECT_FALSE (catalogue.reloadIfChanged());

    file ("blacklist.txt").deleteFile();
    // The deletion is reported as a change once, and the next call compares with the new state.
    // The entry stays in memory although its file is gone, unlike the stamps in the test above.
    EXPECT_TRUE (catalogue.reloadIfChanged());
    EXPECT_EQ (catalogue.getBlacklist(), juce::StringArray ({ "A" }));
    EXPECT_FALSE (catalogue.reloadIfChanged());
}

TEST_F (PluginScannerLists, AKnownListBeyondTheReadersLimitsIsNotReadAndTheListsStay)
{
    juce::AudioPluginFormatManager formats;
    PluginScanner scanner (formats, folder());
    // The elements are opened 200000 deep and not closed, which is more nesting than the reader
    // accepts.
    std::string deep = "<KNOWNPLUGINS>";
    for (int i = 0; i < 200000; ++i)
        deep += "<PLUGIN>";
    writeBytes (file ("known_plugins.xml"), juce::String (deep.data(), deep.size()));
    writeBytes (file ("blacklist.txt"), "/plugins/Bad.vst3\n");

    // The load still succeeds and goes on to blacklist.txt; a known list that is refused simply
    // leaves no plug-ins.
    EXPECT_TRUE (scanner.loadLists());
    EXPECT_TRUE (scanner.getKnownList().getTypes().isEmpty());
    EXPECT_EQ (scanner.getBlacklist(), juce::StringArray ("/plugins/Bad.vst3"));
}

TEST_F (PluginScannerLists, KnownListIsSavedAsFrameworkXmlWithItsOwnBlacklist)
{
    PluginScanner catalogue (test::formatManager(), folder());
    catalogue.getKnownList().addType (describedAs ("One", "/plugins/One.vst3"));
    // The entry goes into the known list's own blacklist and not through the catalogue's, so the
    // XML has to carry it as a BLACKLISTED element.
    catalogue.getKnownList().addToBlacklist ("/plugins/Bad.vst3");
    ASSERT_TRUE (catalogue.saveLists());

    const auto text = bytesOf (file ("known_plugins.xml"));
    // The start of the file is compared exactly, including the CR LF breaks, the blank line after
    // the declaration and the indent of two spaces.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<KNOWNPLUGINS>\r\n  <PLUGIN ")) << text;
    EXPECT_TRUE (text.contains ("<BLACKLISTED id=\"/plugins/Bad.vst3\"/>"));

    // A second catalogue reads the folder afresh, so what it shows came from the files and not
    // from memory.
    PluginScanner other (test::formatManager(), folder());
    other.loadLists();
    ASSERT_EQ (other.getKnownList().getNumTypes(), 1);
    EXPECT_EQ (other.getKnownList().getTypes()[0].name, "One");
    EXPECT_EQ (other.getKnownList().getBlacklistedFiles(), juce::StringArray ({ "/plugins/Bad.vst3" }));
}

TEST_F (PluginScannerLists, TwoCataloguesOnOneFolderTakeInWhatTheOtherSaved)
{
    PluginScanner first (test::formatManager(), folder());
    PluginScanner second (test::formatManager(), folder());
    first.loadLists();
    second.loadLists();
    EXPECT_FALSE (second.reloadIfChanged());

    first.getKnownList().addType (describedAs ("One", "/plugins/One.vst3"));
    // The test's own folder serves as the path because it exists; a path with nothing behind it
    // would get no stamp.
    first.updateStamp ("VST3", folder().getFullPathName());
    ASSERT_TRUE (first.saveLists());
    // A save also renews the state that reloadIfChanged compares with. Otherwise a catalogue would
    // reload its own files after each save.
    EXPECT_FALSE (first.reloadIfChanged()) << "its own save is no change to it";

    // The second catalogue takes in the plug-in and its stamp with one reload, after which the
    // folder counts as unchanged again.
    ASSERT_TRUE (second.reloadIfChanged());
    EXPECT_EQ (second.getKnownList().getNumTypes(), 1);
    EXPECT_EQ (second.getStamps().count (folder().getFullPathName()), 1u);
    EXPECT_FALSE (second.reloadIfChanged());
}

TEST_F (PluginScannerLists, ASaveWithinTheSameSecondAndOfTheSameSizeIsStillTakenIn)
{
    PluginScanner catalogue (test::formatManager(), folder());
    writeBytes (file ("blacklist.txt"), "/plugins/A.vst3");
    // This time and the one set below differ by one nanosecond. Both are 1700000000100 in whole
    // milliseconds and the sizes are equal, so a comparison of milliseconds and size would miss
    // the rewrite.
    setModified (file ("blacklist.txt"), 1700000000, 100000000);
    catalogue.loadLists();
    ASSERT_EQ (catalogue.getBlacklist(), juce::StringArray ({ "/plugins/A.vst3" }));

    // Another process rewrites the list a fraction of a second later, at the same size.
    writeBytes (file ("blacklist.txt"), "/plugins/B.vst3");
    setModified (file ("blacklist.txt"), 1700000000, 100000001);
    ASSERT_TRUE (catalogue.reloadIfChanged());
    EXPECT_TRUE (catalogue.getBlacklist().contains ("/plugins/B.vst3"));
}

TEST_F (PluginScannerLists, ASaveStopsAtTheFirstFileThatCannotBeWritten)
{
    // A folder in a list file's place cannot be replaced by a file (an empty one would be removed).
    ASSERT_TRUE (file ("timed_out.txt").getChildFile ("keep").create());
    PluginScanner catalogue (test::formatManager(), folder());
    catalogue.loadLists();
    EXPECT_FALSE (catalogue.saveLists());

    // Together the two loops fix the order of writing: these three files come before
    // timed_out.txt, and the stamps and the missing list after it.
    for (const auto* written : { "known_plugins.xml", "blacklist.txt", "quarantined.txt" })
        EXPECT_TRUE (file (written).existsAsFile()) << written;
    for (const auto* skipped : { "scan_stamps.txt", "missing.txt" })
        EXPECT_FALSE (file (skipped).exists()) << skipped;
    EXPECT_FALSE (catalogue.reloadIfChanged()) << "the hash is taken after a failed save too";
}

TEST_F (PluginScannerLists, ScanLogLinesHoldTimeIdWordExitMillisecondsAndAShortDetail)
{
    PluginScanner catalogue (test::formatManager(), folder());
    // The spaces in front are trimmed, CR and LF turn into a space each and so does the tab. That
    // makes "first  second third " 20 characters long, and the cut at 200 leaves room for 180 of
    // the 300 x's.
    const auto detail = "  first\r\nsecond\tthird " + juce::String::repeatedString ("x", 300);
    catalogue.logResult ("/plugins/A.vst3", "crashed", 139, 42, detail);
    catalogue.logResult ("/plugins/B.vst3", "ok", 0, 7, {});

    const auto text = bytesOf (file ("scan_log.txt"));
    ASSERT_TRUE (text.endsWith ("\r\n"));
    // The closing CR LF is taken off first, because fromLines would count an empty line after it.
    const auto lines = juce::StringArray::fromLines (text.dropLastCharacters (2));
    ASSERT_EQ (lines.size(), 2);

    juce::StringArray fields;
    // The fields are time, id, word, exit code, duration and detail. Line breaks and tabs in the
    // detail have to be replaced, or it would split into more lines or fields.
    fields.addTokens (lines[0], "\t", {});
    ASSERT_EQ (fields.size(), 6);
    EXPECT_TRUE (isIsoTimeWithMilliseconds (fields[0])) << fields[0];
    // This checks the helper itself: a space in the place of the T has to be refused.
    EXPECT_FALSE (isIsoTimeWithMilliseconds ("2026-12-21 06:00:00.000Z"));
    EXPECT_EQ (fields[1], "/plugins/A.vst3");
    EXPECT_EQ (fields[2], "crashed");
    EXPECT_EQ (fields[3], "exit=139");
    EXPECT_EQ (fields[4], "42ms");
    EXPECT_EQ (fields[5].length(), 200);
    EXPECT_TRUE (fields[5].startsWith ("first  second third xxx"));
    // An empty detail still gets its tab, so the line keeps six fields.
    EXPECT_TRUE (lines[1].endsWith ("\tok\texit=0\t7ms\t"));
}

TEST_F (PluginScannerLists, TrimmingTheScanLogKeepsItsLast2000Lines)
{
    PluginScanner catalogue (test::formatManager(), folder());
    const auto log = file ("scan_log.txt");

    juce::String small;
    for (int i = 0; i < 1999; ++i)
        small << "line " << i << "\n"; // not CR LF: a file that is not trimmed is not rewritten either
    writeBytes (log, small);
    catalogue.trimScanLog();
    EXPECT_EQ (bytesOf (log), small);

    juce::String big;
    for (int i = 0; i < 2003; ++i)
        big << "line " << i << "\r\n";
    writeBytes (log, big + "\r\n\r\n");
    catalogue.trimScanLog();
    const auto text = bytesOf (log);
    EXPECT_TRUE (text.startsWith ("line 3\r\n"));
    // The trimmed log still ends with CR LF, so the next result starts on a line of its own.
    EXPECT_TRUE (text.endsWith ("line 2002\r\n"));
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 2000);
}

TEST_F (PluginScannerLists, StampsFollowTheBundleAndItsModulesAndNothingElse)
{
    const auto bundle = folder().getChildFile ("A.vst3");
    const auto module = bundle.getChildFile ("Contents/x86_64-linux/A.so");
    ASSERT_TRUE (module.getParentDirectory().createDirectory());
    ASSERT_TRUE (module.replaceWithText ("module"));
    ASSERT_TRUE (bundle.getChildFile ("Contents/Resources/other.txt").create());

    const auto fs = timeAndSize;

    // A bundle's stamp is its own time and size, those of Contents/Info.plist, then name=time:size
    // for the module. There is no Info.plist yet, hence "0:0", and the file under Resources does
    // not appear.
    EXPECT_EQ (PluginScanner::stampOf ("VST3", bundle.getFullPathName()), fs (bundle) + " 0:0 A.so=" + fs (module));
    const auto plist = bundle.getChildFile ("Contents/Info.plist");
    ASSERT_TRUE (plist.replaceWithText ("<plist/>"));
    EXPECT_EQ (PluginScanner::stampOf ("VST3", bundle.getFullPathName()), fs (bundle) + " " + fs (plist) + " A.so=" + fs (module));
    // A path to the module itself gives that file's time and size alone, without the bundle around
    // it.
    EXPECT_EQ (PluginScanner::stampOf ("VST3", module.getFullPathName()), fs (module));

    const auto before = PluginScanner::stampOf ("VST3", bundle.getFullPathName());
    // The module grows from 6 to 15 bytes, so the stamp changes even if the clock has not moved on
    // by a millisecond.
    ASSERT_TRUE (module.replaceWithText ("a bigger module"));
    EXPECT_NE (PluginScanner::stampOf ("VST3", bundle.getFullPathName()), before);

    // A module replaced within the same second by one of the same size is a change too.
    setModified (module, 1700000000, 100000000);
    const auto early = PluginScanner::stampOf ("VST3", bundle.getFullPathName());
    // The new text is again 15 bytes long, so the half second between the two times set here is
    // what changes the stamp.
    ASSERT_TRUE (module.replaceWithText ("a bigger MODULE"));
    setModified (module, 1700000000, 600000000);
    EXPECT_NE (PluginScanner::stampOf ("VST3", bundle.getFullPathName()), early);
    EXPECT_TRUE (PluginScanner::stampOf ("VST3", module.getFullPathName()).startsWith ("1700000000600:"));

    // Another format, a relative path and a file that does not exist each give an empty stamp.
    for (const auto& [format, path] : { std::pair<juce::String, juce::String> { "AudioUnit", bundle.getFullPathName() },
                                        { "VST3", "A.vst3" },
                                        { "VST3", folder().getChildFile ("gone.vst3").getFullPathName() } })
    {
        SCOPED_TRACE (path);
        EXPECT_EQ (PluginScanner::stampOf (format, path), "");
    }

    PluginScanner catalogue (test::formatManager(), folder());
    catalogue.updateStamp ("VST3", bundle.getFullPathName());
    EXPECT_EQ (catalogue.getStamps().at (bundle.getFullPathName()), PluginScanner::stampOf ("VST3", bundle.getFullPathName()));
    bundle.deleteRecursively();
    // Updating the stamp of a file that is gone removes the entry and does not store an empty one.
    catalogue.updateStamp ("VST3", bundle.getFullPathName());
    EXPECT_TRUE (catalogue.getStamps().empty());
}
} // namespace morlex
