/*
 * Drives ThreadLog against a temporary data folder and reads back the file it writes for this
 * process. MORLEX_DATA_DIR has to point to that folder before a ThreadLog is built, so the tests
 * create a ThreadLogFolder first. Records from log appear ahead of those from noteBlock made
 * earlier, which reach the file at a flush. Fields are separated by tabs: time, event, message or
 * other, thread id in hex, and sometimes a detail.
 */
#include "platform/ThreadLog.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <unistd.h>

namespace morlex
{
namespace
{
/** A data folder of the test's own, with or without the switch file. */
struct ThreadLogFolder
{
    explicit ThreadLogFolder (bool switchedOn) : dataDir ("MORLEX_DATA_DIR", folder.get().getFullPathName())
    {
        if (switchedOn)
            (folder / "debug-threads").create();
    }

    // The process id is part of the name, so the tests look only at what their own process wrote.
    juce::File logFile() const { return folder / ("Logs/threads-" + juce::String ((int) ::getpid()) + ".log"); }

    // A missing file loads as an empty string and so gives an empty list, not an error.
    juce::StringArray lines() const
    {
        juce::StringArray result;
        result.addTokens (logFile().loadFileAsString().trimCharactersAtEnd ("\n"), "\n", {});
        result.removeEmptyStrings();
        return result;
    }

    // Must stay declared before dataDir: members are built in this order, and dataDir is
    // initialised from this folder's path. On destruction dataDir goes first, while the folder
    // still exists.
    test::TemporaryFolder folder;
    test::ScopedEnvironment dataDir;
};

juce::String hex (juce::uint64 id)
{
    return juce::String::toHexString ((juce::int64) id);
}

// The kernel's thread id, not the pthread handle; on the main thread it equals the process id.
juce::uint64 threadId()
{
    return (juce::uint64) ::gettid();
}

/** The fields after the time; the time itself must be ISO-8601 with milliseconds. */
juce::String withoutTime (const juce::String& line)
{
    static const std::regex time (R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\t)");
    EXPECT_TRUE (std::regex_search (line.toStdString(), time)) << line;
    return line.fromFirstOccurrenceOf ("\t", false, false);
}
} // namespace

TEST (ThreadLogSwitch, WithoutTheMarkerFileNothingIsWritten)
{
    const ThreadLogFolder data (false);
    ThreadLog log;
    EXPECT_FALSE (log.isEnabled());

    log.log ("constructor", {});
    log.armFirstBlock();
    log.noteBlock();
    log.noteNonRealtime (true);
    log.flush();

    // Not even the folder may appear, although the calls above include a flush with a block noted.
    EXPECT_FALSE ((data.folder / "Logs").exists());
}

TEST (ThreadLogRecords, NameTheEventItsThreadAndWhetherItWasTheMessageThread)
{
    const ThreadLogFolder data (true);
    ThreadLog log;
    ASSERT_TRUE (log.isEnabled());
    const auto message = hex (threadId());

    log.log ("constructor", {});
    log.log ("prepareToPlay", "48000 Hz, 512 samples");
    log.armFirstBlock();

    juce::uint64 audio = 0;
    std::thread audioThread ([&] {
        audio = threadId();
        log.noteBlock();
        log.noteBlock(); // only the first block after prepareToPlay counts
        log.log ("getStateInformation", {});
    });
    audioThread.join();

    log.flush();
    // A second flush with nothing new noted must add no line, which the count of four below
    // confirms.
    log.flush();

    const auto lines = data.lines();
    ASSERT_EQ (lines.size(), 4);
    EXPECT_EQ (withoutTime (lines[0]), "constructor\tmessage\t" + message);
    EXPECT_EQ (withoutTime (lines[1]), "prepareToPlay\tmessage\t" + message + "\t48000 Hz, 512 samples");
    // This was logged after noteBlock but stands before it in the file, because the block's record
    // waited for the flush. It still carries the audio thread's id, not that of the thread that
    // flushed.
    EXPECT_EQ (withoutTime (lines[2]), "getStateInformation\tother\t" + hex (audio));
    EXPECT_EQ (withoutTime (lines[3]), "processBlock\tother\t" + hex (audio) + "\tfirst after prepareToPlay");

    // The next prepare arms the record again; a block on the message thread says so.
    log.armFirstBlock();
    log.noteBlock();
    log.flush();
    EXPECT_EQ (withoutTime (data.lines()[4]), "processBlock\tmessage\t" + message + "\tfirst after prepareToPlay");
}

TEST (ThreadLogRecords, OnlyChangesOfTheNonRealtimeFlagAreWritten)
{
    const ThreadLogFolder data (true);
    ThreadLog log;

    // Of the four calls, false, false, true, true, only the first and third change anything, hence
    // two lines. The flush between the two false calls shows that the last value is remembered
    // after it has been written.
    log.noteNonRealtime (false); // the first call always counts
    log.flush();
    log.noteNonRealtime (false);
    log.flush();
    log.noteNonRealtime (true);
    log.noteNonRealtime (true);
    log.flush();

    const auto lines = data.lines();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_TRUE (withoutTime (lines[0]).startsWith ("setNonRealtime\tmessage\t"));
    EXPECT_TRUE (lines[0].endsWith ("\tfalse"));
    EXPECT_TRUE (lines[1].endsWith ("\ttrue"));
}

TEST (ThreadLogConcurrency, InstancesShareTheFileWithWholeLinesWhileTheAudioThreadNotes)
{
    const ThreadLogFolder data (true);
    // Both instances live in one process and therefore append to the same file.
    ThreadLog first, second;
    constexpr int linesEach = 300;
    std::atomic<bool> stop { false };

    std::thread audio ([&] {
        while (! stop)
        {
            first.noteBlock();
            second.noteNonRealtime (true);
            second.noteNonRealtime (false);
        }
    });

    std::thread writerA ([&] {
        for (int i = 0; i < linesEach; ++i)
            first.log ("setStateInformation", juce::String (i) + " bytes");
    });
    std::thread writerB ([&] {
        for (int i = 0; i < linesEach; ++i)
            second.log ("updateTrackProperties", juce::String (i));
    });

    // Arming and flushing run against the noting thread and both writers, so written notes land
    // between the writers' lines.
    for (int i = 0; i < 50; ++i)
    {
        first.armFirstBlock();
        first.flush();
        second.flush();
    }

    writerA.join();
    writerB.join();
    // Set only after both writers are done, so the audio thread keeps noting for as long as they
    // write.
    stop = true;
    audio.join();

    int fromA = 0, fromB = 0;

    for (const auto& line : data.lines())
    {
        const auto fields = juce::StringArray::fromTokens (line, "\t", {});
        // Every record has at least time, event, thread kind and thread id; a torn line could fall
        // short of four fields.
        ASSERT_GE (fields.size(), 4) << line;
        fromA += fields[1] == "setStateInformation" ? 1 : 0;
        fromB += fields[1] == "updateTrackProperties" ? 1 : 0;
    }

    // Only the logged events have a fixed number, 300 each. How many blocks and flag changes get
    // written depends on timing, so they are not counted.
    EXPECT_EQ (fromA, linesEach);
    EXPECT_EQ (fromB, linesEach);
}
} // namespace morlex
