/*
 * Four threads append numbered lines through appendChatLog at once; when all are joined, the
 * single file is read back. The rack and line number found in a stored line are fed to the same
 * lineOf that produced it, so a torn or mixed line cannot equal its rebuilt text.
 */
#include "chat/ChatLog.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace morlex
{
TEST (ChatLogConcurrency, RacksAppendingAtOnceWriteWholeLinesNeverMixed)
{
    test::TemporaryFolder logs;
    const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName());
    // The framework's logger is not called from several threads here: no logger is installed.
    constexpr int racks = 4, linesEach = 100;

    const auto lineOf = [] (int rack, int n)
    {
        // Long lines: a line split into several writes would show here.
        return "rack " + juce::String (rack) + " line " + juce::String (n) + " "
               + juce::String::repeatedString (juce::String (rack), 6000);
    };

    std::vector<std::thread> threads;
    for (int rack = 0; rack < racks; ++rack)
        threads.emplace_back ([rack, &lineOf]
        {
            for (int n = 0; n < linesEach; ++n)
                appendChatLog (lineOf (rack, n));
        });
    for (auto& thread : threads)
        thread.join();

    juce::StringArray lines;
    lines.addTokens (chatLogPath().loadFileAsString(), "\n", {});
    lines.removeEmptyStrings();
    ASSERT_EQ (lines.size(), racks * linesEach);

    // The next number due from each rack, starting at 0 because operator[] makes a missing entry
    // zero: rack 2's third line must carry n = 2. With 400 lines in total, this leaves no room for
    // a lost or doubled one.
    std::map<int, int> nextOf;
    for (const auto& line : lines)
    {
        const auto text = line.fromFirstOccurrenceOf ("\t", false, false);
        const int rack = text.fromFirstOccurrenceOf ("rack ", false, false).getIntValue();
        const int n = text.fromFirstOccurrenceOf (" line ", false, false).getIntValue();
        ASSERT_EQ (text, lineOf (rack, n));
        EXPECT_EQ (n, nextOf[rack]++) << "each rack's lines stay in its order";
    }
}
} // namespace morlex
