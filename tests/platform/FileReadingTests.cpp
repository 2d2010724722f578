/*
 * Lays out a regular file, links, a pipe and a folder in a scratch folder, then sends each name
 * through readRegularFile and isRegularFile. The table pairs a limit and an oversize rule with the
 * result and the bytes that must come back, so both functions are held to one idea of a regular
 * file.
 */
#include "platform/FileReading.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <sys/stat.h>

namespace morlex
{
TEST (PlatformFiles, OutsideFilesAreReadOnlyWhenRegularAndWithinTheirLimit)
{
    test::TemporaryFolder folder;
    const auto small = folder / "small.txt";
    ASSERT_TRUE (small.replaceWithText ("0123456789", false, false, nullptr));
    ASSERT_TRUE (small.createSymbolicLink (folder / "link.txt", true));
    // This source has no end: if the link's target were not examined, takeStart would hand back 64
    // zero bytes as a success.
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (folder / "zero.txt", true));
    // No writer: a blocking open of it would never return.
    ASSERT_EQ (::mkfifo ((folder / "pipe.txt").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE ((folder / "sub").createDirectory());

    struct Case
    {
        const char* name;
        std::size_t limit;
        Oversize oversize;
        FileRead result;
        const char* bytes;
    };
    // The limit itself is still allowed: ten bytes pass at 10 and are refused at 9.
    const Case cases[] = {
        { "small.txt", 10, Oversize::refuse, FileRead::ok, "0123456789" },
        { "small.txt", 9, Oversize::refuse, FileRead::tooLarge, "" },
        { "small.txt", 4, Oversize::takeStart, FileRead::ok, "0123" },
        { "link.txt", 64, Oversize::refuse, FileRead::ok, "0123456789" },
        { "zero.txt", 64, Oversize::takeStart, FileRead::notRegular, "" },
        { "pipe.txt", 64, Oversize::refuse, FileRead::notRegular, "" },
        { "sub", 64, Oversize::refuse, FileRead::notRegular, "" },
        { "missing.txt", 64, Oversize::refuse, FileRead::notRegular, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The block starts with old contents, so a refused read must empty it to match the empty
        // text expected.
        juce::MemoryBlock bytes ("left over", 9);
        EXPECT_EQ (readRegularFile (folder / c.name, c.limit, bytes, c.oversize), c.result);
        EXPECT_EQ (bytes.toString(), c.bytes);
        // A file that is too large is still a regular one.
        EXPECT_EQ (isRegularFile (folder / c.name), c.result == FileRead::ok || c.result == FileRead::tooLarge);
    }
}
} // namespace morlex
