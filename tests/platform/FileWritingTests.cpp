/*
 * Checks the ways a file is put in place: moving one over another, writing a text atomically and
 * appending through a C stream. Each test works in its own scratch folder and then reads back
 * bytes, permissions or the folder's listing. The failure cases look at what was there before,
 * since a write that fails must leave the old file as it was.
 */
#include "platform/FileReading.h"
#include "platform/FileWriting.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

namespace morlex
{
TEST (PlatformFiles, ReplaceMovesTheFileOverTheTarget)
{
    test::TemporaryFolder folder;
    const auto from = folder / "new.txt";
    const auto to = folder / "target.txt";
    ASSERT_TRUE (from.replaceWithText ("new"));
    ASSERT_TRUE (to.replaceWithText ("old"));

    // The new contents sit under the target's name and the source name is gone, which tells a move
    // from a copy.
    EXPECT_TRUE (replaceFile (from, to));
    EXPECT_EQ (test::readBytes (to), "new");
    EXPECT_FALSE (from.exists());

    // A missing source changes nothing; a target in a missing folder keeps the source.
    EXPECT_FALSE (replaceFile (folder / "missing.txt", to));
    EXPECT_EQ (test::readBytes (to), "new");
    ASSERT_TRUE (from.replaceWithText ("again"));
    EXPECT_FALSE (replaceFile (from, folder / "no-such-folder" / "target.txt"));
    EXPECT_EQ (test::readBytes (from), "again");
}

TEST (PlatformFiles, AtomicTextIsWrittenByteForByte)
{
    test::TemporaryFolder folder;
    const auto target = folder / "hub.json";
    // The text mixes a two-byte character, a CRLF and a bare LF, so a change of encoding or of
    // line ends would alter the bytes.
    const auto text = juce::String (juce::CharPointer_UTF8 ("{\"name\": \"K\xc3\xa4se\"}\r\nsecond\n"));

    // The first write meets no target and creates it; the second has to replace it.
    ASSERT_TRUE (writeTextAtomically (target, "old"));
    ASSERT_TRUE (writeTextAtomically (target, text));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (target.loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(), text);
    EXPECT_EQ (bytes.getSize(), text.getNumBytesAsUTF8()); // no byte-order mark, line ends as given
    // The listing holds the target alone, so no helper file stayed beside it.
    EXPECT_EQ (test::namesIn (folder.get()), juce::StringArray ("hub.json"));
}

TEST (PlatformFiles, AFailedAtomicWriteLeavesTheOldFileWholeAndNoTemporaryFile)
{
    test::TemporaryFolder folder;
    const auto target = folder / "state.json";
    ASSERT_TRUE (target.replaceWithText ("the old contents"));

    EXPECT_FALSE (writeTextAtomically (folder / "missing" / "state.json", "x"));

    // A file-size limit makes the write itself fail part way, as a full disk would.
    const auto previousSignal = std::signal (SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG; the signal's default action
    // would end the test program.
    rlimit previousLimit {};
    ::getrlimit (RLIMIT_FSIZE, &previousLimit);
    rlimit small = previousLimit;
    // Lowering just the soft limit lets the process raise it again afterwards. The 8192 bytes
    // written below cannot fit in 1024.
    small.rlim_cur = 1024;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &small), 0);

    // The result is kept and checked later, because the limit and the signal's action hold for the
    // whole process and are put back first.
    const bool written = writeTextAtomically (target, juce::String::repeatedString ("x", 8192));

    ::setrlimit (RLIMIT_FSIZE, &previousLimit);
    std::signal (SIGXFSZ, previousSignal);

    EXPECT_FALSE (written);
    EXPECT_EQ (test::readBytes (target), "the old contents");
    EXPECT_EQ (test::namesIn (folder.get()), juce::StringArray ("state.json"));
}

TEST (PlatformFiles, AtomicWritesKeepOrRestrictWhoMayReadTheFile)
{
    test::TemporaryFolder folder;

    const auto secret = folder / "token.json";
    ASSERT_TRUE (writeTextAtomically (secret, "token", FileAccess::ownerOnly));
    EXPECT_EQ (test::permissionsOf (secret), 0600u);

    // Replacing a file does not widen the permissions its user gave it.
    const auto kept = folder / "kept.json";
    ASSERT_TRUE (kept.replaceWithText ("one"));
    // 0640 is neither the 0600 of ownerOnly nor the common 0644 of a new file, so permissions
    // taken from either would show up.
    ASSERT_EQ (::chmod (kept.getFullPathName().toRawUTF8(), 0640), 0);
    ASSERT_TRUE (writeTextAtomically (kept, "two"));
    EXPECT_EQ (test::permissionsOf (kept), 0640u);
    EXPECT_EQ (test::readBytes (kept), "two");
}

TEST (PlatformFiles, ExistingFilesAndAppending)
{
    test::TemporaryFolder folder;
    const auto file = folder / "log.txt";
    // The null line ending stops JUCE from turning the "\n" into "\r\n", which the byte comparison
    // at the end would notice.
    ASSERT_TRUE (file.replaceWithText ("first\n", false, false, nullptr));
    ASSERT_TRUE ((folder / "sub").createDirectory());

    EXPECT_TRUE (isExistingFile (file));
    EXPECT_FALSE (isExistingFile (folder / "sub"));
    EXPECT_FALSE (isExistingFile (folder / "missing"));

    for (const auto* line : { "second\r\n", "third\n" })
    {
        // The file is opened afresh for each line, so the second line also shows that opening
        // keeps what is there. The caller closes the stream.
        auto* stream = openForAppend (file);
        ASSERT_NE (stream, nullptr);
        std::fputs (line, stream);
        std::fclose (stream);
    }

    EXPECT_EQ (test::readBytes (file), "first\nsecond\r\nthird\n");

    // A missing file is created by opening it, but a missing folder is not: that gives a null
    // pointer.
    auto* created = openForAppend (folder / "new.txt");
    ASSERT_NE (created, nullptr);
    std::fclose (created);
    EXPECT_TRUE (isExistingFile (folder / "new.txt"));
    EXPECT_EQ (openForAppend (folder / "missing" / "x.txt"), nullptr);
}
} // namespace morlex
