/*
 * Exercises the chat log through real files in temporary folders: the form of a line, where the
 * file goes, and which old files are removed. Environment overrides choose the folder for the
 * length of a scope, and chatLogPath and appendChatLog are called under them. Where the process
 * log matters, a LogCapture collects what it receives, to be compared with the appended text
 * without time stamps.
 */
#include "chat/ChatLog.h"
#include "platform/DataDirectory.h"
#include "platform/ProcessIdentity.h"
#include "support/ScratchSpace.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <regex>

namespace morlex
{
namespace
{
juce::String ownLogName() { return "chat-" + juce::String (currentProcessId()) + ".log"; }

/** Now, on a whole second, so that file times set from it compare exactly. */
juce::Time wholeSecondNow()
{
    // Integer division drops the milliseconds: 5999 becomes 5 and then 5000.
    return juce::Time ((juce::Time::getCurrentTime().toMilliseconds() / 1000) * 1000);
}
} // namespace

TEST (ChatLog, ALineIsTheLocalTimeATabAndTheTextAndGoesToTheProcessLogToo)
{
    test::TemporaryFolder logs;
    const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName());
    const test::LogCapture processLog;

    appendChatLog ("this rack has no chat: reason one");
    appendChatLog (juce::String::fromUTF8 ("second line with \xc3\xa9 in it"));

    EXPECT_EQ (chatLogPath(), logs / ownLogName());
    const auto text = test::readBytes (logs / ownLogName());
    // The file must not open with the UTF-8 byte order mark, which would otherwise become part of
    // the first line's time stamp.
    EXPECT_FALSE (text.startsWith (juce::String::fromUTF8 ("\xef\xbb\xbf")));
    juce::StringArray lines;
    lines.addTokens (juce::String::fromUTF8 (text.toRawUTF8()), "\n", {});
    // Two lines, each closed by a line feed, split into three pieces, the last one empty. Empty
    // pieces are kept here on purpose: without that last one, a missing final line feed would go
    // unseen.
    ASSERT_EQ (lines.size(), 3);
    EXPECT_EQ (lines[2], "") << "every line ends with a line feed";

    // Milliseconds are required, and the zone is either Z or an offset with a colon, such as
    // +02:00.
    const std::regex stamp (R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})$)");
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE (std::regex_match (lines[i].upToFirstOccurrenceOf ("\t", false, false).toStdString(), stamp)) << lines[i];
    EXPECT_EQ (lines[0].fromFirstOccurrenceOf ("\t", false, false), "this rack has no chat: reason one");
    EXPECT_EQ (lines[1].fromFirstOccurrenceOf ("\t", false, false), juce::String::fromUTF8 ("second line with \xc3\xa9 in it"));
    const juce::StringArray expected { juce::String ("this rack has no chat: reason one"),
                                       juce::String::fromUTF8 ("second line with \xc3\xa9 in it") };
    EXPECT_EQ (processLog.lines(), expected);
}

TEST (ChatLog, TheFileLiesInTheLogsFolderUnlessTheEnvironmentNamesAnAbsoluteFolderAndAMissingFolderIsMade)
{
    test::TemporaryFolder data;
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
    {
        const test::ScopedEnvironment unset ("MORLEX_CHAT_LOG_DIR", std::nullopt);
        EXPECT_EQ (chatLogPath(), DataDirectory::logsFolder().getChildFile (ownLogName()));
        appendChatLog ("into the logs folder");
        EXPECT_TRUE (DataDirectory::logsFolder().getChildFile (ownLogName()).loadFileAsString().contains ("into the logs folder"));
    }
    {
        const auto nested = data / "not" / "yet";
        const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", nested.getFullPathName());
        appendChatLog ("into a new folder");
        EXPECT_TRUE ((nested / ownLogName()).loadFileAsString().contains ("into a new folder"));
    }
}

TEST (ChatLog, ARelativeFolderWritesNoFileButTheProcessLogStillGetsTheLine)
{
    test::TemporaryFolder work;
    // The working directory belongs to the whole process, so it is kept here and put back before
    // the temporary folder goes. Moving into an empty folder means that a relative path taken
    // literally would leave a visible entry there.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (work.get().setAsCurrentWorkingDirectory());
    {
        const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", juce::String ("logs"));
        const test::LogCapture processLog;
        EXPECT_EQ (chatLogPath(), juce::File());
        appendChatLog ("nowhere to go");
        EXPECT_EQ (processLog.lines(), juce::StringArray ("nowhere to go"));
    }
    previous.setAsCurrentWorkingDirectory();
    EXPECT_TRUE (test::namesIn (work.get()).isEmpty());
}

TEST (ChatLog, OtherProcessesLogsOlderThanADayArePrunedAtEveryAppend)
{
    test::TemporaryFolder logs;
    const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName());
    const auto now = wholeSecondNow();

    struct Case
    {
        const char* path;
        juce::RelativeTime age;
        bool kept;
    };
    // The limit is one day, 86400 seconds: a file exactly that old stays, and one second more
    // removes it.
    const Case cases[] = {
        { "chat-101.log", juce::RelativeTime::days (2), false },
        { "chat-102.log", juce::RelativeTime::seconds (86401), false },
        { "chat-103.log", juce::RelativeTime::seconds (86400), true },
        { "chat-104.log", juce::RelativeTime::hours (1), true },
        { "notes-105.log", juce::RelativeTime::days (3), true },        // not a chat log
        { "old/chat-106.log", juce::RelativeTime::days (3), true },     // subfolders are not searched
    };
    const auto own = logs / ownLogName();
    // This process's file is made five days old before the append, so that its age alone would
    // condemn it; its earlier text must also still be at the front afterwards.
    own.replaceWithText ("earlier line\n", false, false, "\n");
    own.setLastModificationTime (now - juce::RelativeTime::days (5));
    for (const auto& row : cases)
    {
        const auto file = logs.get().getChildFile (row.path);
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("line\n");
        ASSERT_TRUE (file.setLastModificationTime (now - row.age));
    }

    // The same instant that dated the files is passed in. Measured against a later clock reading,
    // chat-103 could already be past its limit.
    appendChatLog ("a line", now);

    EXPECT_TRUE (own.existsAsFile()) << "this process's own file is never pruned";
    EXPECT_TRUE (own.loadFileAsString().startsWith ("earlier line\n"));
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.path);
        EXPECT_EQ (logs.get().getChildFile (row.path).existsAsFile(), row.kept);
    }
}
} // namespace morlex
