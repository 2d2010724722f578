#include "platform/ProcessLogger.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

namespace morlex
{
namespace
{
void writeBytes (const juce::File& file, const std::string& bytes)
{
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
}

/** Runs the tests' helper program and waits for it; its exit code. */
int runHelper (const juce::StringArray& arguments, juce::ChildProcess& child)
{
    juce::StringArray command (HALVARDIN_PLATFORM_HELPER);
    command.addArray (arguments);

    if (! child.start (command, 0))
        return -1;

    return child.waitForProcessToFinish (60000) ? (int) child.getExitCode() : -2;
}

int runHelper (const juce::StringArray& arguments)
{
    juce::ChildProcess child;
    return runHelper (arguments, child);
}

/** "filler <n> ..." lines of a fixed length, each ended by LF. */
std::string fillerLines (size_t bytes, size_t lineLength = 64)
{
    std::string text;

    for (int n = 0; text.size() + lineLength <= bytes; ++n)
    {
        auto line = "filler " + std::to_string (n) + " ";
        line.append (lineLength - 1 - line.size(), 'x');
        text += line + "\n";
    }

    return text;
}

const std::regex lineFormat (R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] (.*)$)");

/** The messages of a log, by the process id that wrote them; every line must have the format. */
std::map<juce::String, juce::StringArray> messagesByProcess (const juce::File& file)
{
    std::map<juce::String, juce::StringArray> messages;
    juce::StringArray lines;
    lines.addLines (test::readBytes (file));
    lines.removeEmptyStrings();

    for (const auto& line : lines)
    {
        std::smatch match;
        const auto text = line.toStdString();

        if (line.startsWith ("filler"))
            continue;

        EXPECT_TRUE (std::regex_match (text, match, lineFormat)) << text;

        if (match.size() == 3)
            messages[juce::String (match[1].str())].add (juce::String (match[2].str()));
    }

    return messages;
}
} // namespace

TEST (ProcessLoggerLines, CarryTimeProcessIdAndMessageEachOnItsOwnLine)
{
    test::TemporaryFolder folder;
    const auto file = folder / "halvardin.log";
    ProcessLogger logger (file);

    const auto before = juce::Time::getCurrentTime();
    logger.logMessage ("[RackChain] loaded ZamComp");
    logger.logMessage ("[SessionHub] listening");
    const auto after = juce::Time::getCurrentTime();

    const auto text = test::readBytes (file);
    ASSERT_TRUE (text.endsWith ("\n"));
    ASSERT_FALSE (text.contains ("\r"));

    juce::StringArray lines;
    lines.addTokens (text.trimCharactersAtEnd ("\n"), "\n", {});
    ASSERT_EQ (lines.size(), 2);

    const auto pid = juce::String ((int) ::getpid());
    const auto stamp = lines[0].substring (0, 19);
    EXPECT_TRUE (stamp == before.formatted ("%Y-%m-%d %H:%M:%S") || stamp == after.formatted ("%Y-%m-%d %H:%M:%S"))
        << stamp;
    EXPECT_EQ (lines[0].substring (19), " [" + pid + "] [RackChain] loaded ZamComp");
    EXPECT_TRUE (lines[1].endsWith (" [" + pid + "] [SessionHub] listening"));

    ProcessLogger nowhere (folder / "missing" / "halvardin.log");
    nowhere.logMessage ("lost without a fuss");
    EXPECT_FALSE ((folder / "missing").exists());
}

TEST (ProcessLoggerInstall, WritesOneFirstLinePerProcessAndTrimsTheOldLog)
{
    test::TemporaryFolder folder;
    const auto file = folder / "Logs" / "halvardin.log";

    // The first process finds no folder; the second finds a log grown past the limit.
    ASSERT_EQ (runHelper ({ "install", file.getFullPathName(), "Halvardin 0.2.2 VST3 in Test on Linux" }), 0);
    const auto first = messagesByProcess (file);
    ASSERT_EQ (first.size(), 1u);
    EXPECT_EQ (first.begin()->second,
               juce::StringArray ({ "Halvardin 0.2.2 VST3 in Test on Linux", "[Helper] a line after installing" }));

    const auto filler = fillerLines (600 * 1024);
    file.appendData (filler.data(), filler.size());
    ASSERT_GT (file.getSize(), ProcessLogger::trimLimit);
    ASSERT_EQ (runHelper ({ "install", file.getFullPathName(), "second process" }), 0);

    EXPECT_LE (file.getSize(), ProcessLogger::trimLimit + 200); // the cut log and two new lines
    const auto both = messagesByProcess (file);
    ASSERT_EQ (both.size(), 1u); // the first process's lines were old enough to be cut
    EXPECT_EQ (both.begin()->second, juce::StringArray ({ "second process", "[Helper] a line after installing" }));
    EXPECT_FALSE (test::readBytes (file).contains ("installed again"));
}

TEST (ProcessLoggerInstall, StandsBackWhenTheFrameworkHasALoggerAlready)
{
    test::TemporaryFolder folder;
    const auto file = folder / "Logs" / "halvardin.log";
    ASSERT_EQ (runHelper ({ "install-behind-another", file.getFullPathName(), "first" }), 0);
    EXPECT_FALSE (file.exists());
}

TEST (ProcessLoggerTrim, CutsToTheWholeLinesOfTheLastPart)
{
    test::TemporaryFolder folder;

    struct Case
    {
        const char* name;
        size_t fillerBytes;
        bool trimmed;
        const char* firstKept; // the start of the first line left, when trimmed
    };

    // The filler's line n starts at byte 64 n; the cut falls 512 KiB before the end of the file.
    // A line is kept only when it starts after the cut.
    const Case cases[] = {
        { "600 KiB is cut", 600 * 1024, true, "filler 1409 " },                            // cut at 90112: line 1408's start
        { "a cut inside a line drops that line", 600 * 1024 + 10, true, "filler 1409 " }, // cut at 90122
        { "exactly 512 KiB is left alone", 512 * 1024, false, "" },
        { "just above the limit is cut", 512 * 1024 + 64, true, "filler 2 " }, // cut at 64: line 1's start
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const auto file = folder / "trim.log";

        // Lines of 64 bytes with mixed endings and empty lines; the cut lands inside a line.
        auto text = fillerLines (row.fillerBytes - 96);
        text += "\r\n\nmixed one\r\nmixed two\rlast line in the file\n";
        text.append (row.fillerBytes - text.size(), '\n');
        ASSERT_EQ (text.size(), row.fillerBytes);
        writeBytes (file, text);

        ProcessLogger::trimFile (file);
        const auto after = test::readBytes (file).toStdString();

        if (! row.trimmed)
        {
            EXPECT_EQ (after, text);
            continue;
        }

        // Whole lines from the first kept, each ended by LF, the empty ones gone: 8189 filler
        // lines and the three mixed ones.
        juce::StringArray lines;
        lines.addTokens (juce::String (after), "\n", {});
        EXPECT_EQ (lines[lines.size() - 1], "") << "the file ends with a line end";
        lines.removeEmptyStrings (false);
        EXPECT_EQ (lines.size(), 8192);
        EXPECT_TRUE (lines[0].startsWith (row.firstKept)) << lines[0];
        EXPECT_EQ (lines[0].length(), 63);
        EXPECT_EQ (lines.joinIntoString ("\n").length() + 1, (int) after.size()) << "no empty line is left";
        EXPECT_TRUE (juce::String (after).endsWith ("mixed one\nmixed two\nlast line in the file\n"));
    }
}

TEST (ProcessLoggerTail, ALineCutInsideACharacterReadsWithAReplacementCharacter)
{
    test::TemporaryFolder folder;
    const auto log = folder / "halvardin.log";
    // A process that died mid-line leaves half of a four-byte character at the file's end.
    const char bytes[] = "first \xc3\xa4\n\xe2\x82\nlast \xf0\x9f";
    ASSERT_TRUE (log.replaceWithData (bytes, sizeof (bytes) - 1));

    const auto lines = ProcessLogger::readTail (log, 200);
    const juce::String replacement (juce::CharPointer_UTF8 ("\xef\xbf\xbd"));
    juce::StringArray expected;
    expected.add (juce::String (juce::CharPointer_UTF8 ("first \xc3\xa4")));
    expected.add (replacement + replacement);
    expected.add ("last " + replacement + replacement);
    EXPECT_EQ (lines, expected);
}

TEST (ProcessLoggerTail, ReturnsTheLastWholeLines)
{
    test::TemporaryFolder folder;
    const auto small = folder / "small.log";
    writeBytes (small, "one\ntwo\r\nthree\rfour\n\n\nfive\nsix\nseven\neight\nnine\nten");

    EXPECT_EQ (ProcessLogger::readTail (small, 200).size(), 10);
    EXPECT_EQ (ProcessLogger::readTail (small, 3), juce::StringArray ({ "eight", "nine", "ten" }));
    EXPECT_EQ (ProcessLogger::readTail (small, 10)[3], "four");
    EXPECT_TRUE (ProcessLogger::readTail (small, 0).isEmpty());
    EXPECT_TRUE (ProcessLogger::readTail (folder / "missing.log", 200).isEmpty());

    // Above the limit the read starts inside the cut line, which must not come back.
    const auto large = folder / "large.log";
    auto text = std::string ("the cut line ") + std::string (100, 'c') + "\n";
    text = std::string (1000, 'a') + "\n" + text + fillerLines ((size_t) ProcessLogger::trimLimit - 60);
    writeBytes (large, text);
    ASSERT_GT (large.getSize(), ProcessLogger::trimLimit);

    const auto tail = ProcessLogger::readTail (large, 1000000);
    ASSERT_FALSE (tail.isEmpty());
    EXPECT_TRUE (tail[0].startsWith ("filler 0 ")) << tail[0];
    EXPECT_EQ (tail.size(), (int) (((size_t) ProcessLogger::trimLimit - 60) / 64));
}

TEST (ProcessLoggerProcesses, TwoProcessesAppendingWhileOneTrimsLoseNoLine)
{
    test::TemporaryFolder folder;
    const auto file = folder / "halvardin.log";
    writeBytes (file, fillerLines (600 * 1024));

    constexpr int appended = 3000, trimmed = 400;
    juce::ChildProcess appender, trimmer;
    juce::StringArray appendCommand (HALVARDIN_PLATFORM_HELPER), trimCommand (HALVARDIN_PLATFORM_HELPER);
    appendCommand.addArray ({ "append", file.getFullPathName(), "appender", juce::String (appended) });
    trimCommand.addArray ({ "trim-and-append", file.getFullPathName(), "trimmer", juce::String (trimmed) });

    ASSERT_TRUE (appender.start (appendCommand, 0));
    ASSERT_TRUE (trimmer.start (trimCommand, 0));
    ASSERT_TRUE (appender.waitForProcessToFinish (60000));
    ASSERT_TRUE (trimmer.waitForProcessToFinish (60000));
    ASSERT_EQ (appender.getExitCode(), 0u);
    ASSERT_EQ (trimmer.getExitCode(), 0u);

    // The new lines are far less than the limit, so a correct trim only ever cuts filler.
    juce::StringArray fromAppender, fromTrimmer;

    for (const auto& [pid, messages] : messagesByProcess (file))
        for (const auto& message : messages)
            (message.startsWith ("appender") ? fromAppender : fromTrimmer).add (message);

    ASSERT_EQ (fromAppender.size(), appended);
    ASSERT_EQ (fromTrimmer.size(), trimmed);

    for (int i = 0; i < appended; ++i)
        ASSERT_EQ (fromAppender[i], "appender " + juce::String (i));

    for (int i = 0; i < trimmed; ++i)
        ASSERT_EQ (fromTrimmer[i], "trimmer " + juce::String (i));
}

TEST (ProcessLoggerConcurrency, ThreadsOfOneProcessWriteWholeLines)
{
    test::TemporaryFolder folder;
    const auto file = folder / "halvardin.log";
    ProcessLogger logger (file);
    constexpr int threads = 4, lines = 500;

    std::vector<std::thread> writers;

    for (int t = 0; t < threads; ++t)
        writers.emplace_back ([&logger, t] {
            for (int i = 0; i < lines; ++i)
                logger.logMessage ("thread " + juce::String (t) + " line " + juce::String (i));
        });

    for (auto& writer : writers)
        writer.join();

    const auto messages = messagesByProcess (file);
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages.begin()->second.size(), threads * lines);
}
} // namespace morlex
