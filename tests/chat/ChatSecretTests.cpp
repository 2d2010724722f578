/*
 * Drives chat configuration, a chat session and a whole rack through refusals and failed turns,
 * and gathers the texts they hand out into one list. At the end the access token is looked for in
 * that list and in the files of the data folder. The log files are first checked to hold the
 * expected failure lines, because a search through logs that were never written would prove
 * nothing.
 */
#include "ChatTestSupport.h"
#include "chat/ChatConfigForRack.h"
#include "chat/ChatDiagnostics.h"
#include "chat/ChatLog.h"
#include "platform/DataDirectory.h"
#include "platform/ProcessLogger.h"
#include "plugin/RackProcessor.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// Distinctive enough that finding it anywhere means it came from the configuration. The templates
// below carry $T in its place.
const juce::String token = "tok-Secret-7f3a9c1e5b";

/** The process log of the test, in the data folder's logs folder, as a rack installs it. */
class ScopedProcessLog final
{
public:
    // Members are initialised in the order they are declared, and the former logger is read before
    // the body replaces it. The environment must already name the data folder, since the log
    // file's path is asked for here.
    ScopedProcessLog() : logger (ProcessLogger::logFile()), previous (juce::Logger::getCurrentLogger())
    {
        juce::Logger::setCurrentLogger (&logger);
    }
    // The framework keeps a plain pointer to its logger, so the former one goes back before the
    // logger member is destroyed.
    ~ScopedProcessLog() { juce::Logger::setCurrentLogger (previous); }

private:
    ProcessLogger logger;
    juce::Logger* previous;
};

} // namespace

TEST (ChatSecret, TheAccessTokenIsInNoLogNoStateAndNoAnswerWhateverFails)
{
    test::TemporaryFolder data;
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
    const test::ScopedEnvironment noConfig ("MORLEX_CHAT_CONFIG", std::nullopt);
    const test::ScopedEnvironment noLogDir ("MORLEX_CHAT_LOG_DIR", std::nullopt);
    const test::ScopedEnvironment hubOn ("MORLEX_NO_HUB", std::nullopt);
    const test::ScopedEnvironment hubFile ("MORLEX_HUB_FILE", (data / "hub.json").getFullPathName());
    const test::ScopedEnvironment hubDir ("MORLEX_HUB_DIR", std::nullopt);
    const ScopedProcessLog processLog;
    const auto config = DataDirectory::get().getChildFile ("chat.json");
    ASSERT_EQ (chatConfigPath(), config);

    juce::StringArray answers;
    const juce::String hubId = "0123456789abcdef0123456789abcdef";
    // Each text must be refused: plain HTTP, the token repeated in the address, a trailing space
    // or a line break inside the token, JSON that ends in mid-string, a text of more than 300000
    // characters, and the other engine.
    const juce::String configs[] = {
        R"({"engine": "hosted", "endpoint": "http://ai.example.com", "access_token": "$T"})",
        R"({"engine": "hosted", "endpoint": "https://ai.example.com?key=$T", "access_token": "$T"})",
        R"({"engine": "hosted", "endpoint": "https://ai.example.com", "access_token": "$T "})",
        R"({"engine": "hosted", "endpoint": "https://ai.example.com", "access_token": "$T\n$T"})",
        R"({"engine": "hosted", "endpoint": "https://ai.example.com", "access_token": "$T)",
        R"({"engine": "hosted", "access_token": "$T", "pad": ")" + juce::String::repeatedString ("p", 300000) + "\"}",
        R"({"engine": "claude-code", "access_token": "$T", "claude": "/nowhere/claude", "node": "/nowhere/node", "mcp_entry": "/x"})",
    };
    for (const auto& text : configs)
    {
        config.replaceWithText (text.replace ("$T", token));
        const auto loaded = chatConfigForRack (hubId);
        EXPECT_FALSE (loaded.has_value());
        // The error text is kept because it describes a file holding the token and might quote it.
        answers.add (loadChatConfig().lastError);
    }
    // Bytes that are not text at all.
    const unsigned char junk[] = { 0xff, 0xfe, 0x00, 0x7b, 0xc3 };
    config.replaceWithData (junk, sizeof (junk));
    EXPECT_FALSE (chatConfigForRack (hubId).has_value());

    // A usable configuration, then a turn that fails, the way the hosted engine reports it.
    // The endpoint is a closed port on this computer: the turn below never leaves it.
    config.replaceWithText (juce::String (R"({"engine": "hosted", "endpoint": "https://127.0.0.1:9", "access_token": "$T"})")
                                .replace ("$T", token));
    EXPECT_TRUE (chatConfigForRack (hubId).has_value());
    {
        // The record is shared with the engine, which moves into the session, so the test can
        // still raise engine events through it.
        auto record = std::make_shared<test::ScriptedEngine::Record>();
        ActivityLog activity;
        ChatSession chat (std::make_unique<test::ScriptedEngine> (record), &activity, [] {});
        answers.add (test::json (chat.send ("hello")));
        record->onEvent (test::errorEvent (ChatErrorKind::credentialRefused, "hosted access token refused"));
        answers.add (test::json (chat.send ("again")));
        record->onEvent (test::errorEvent (ChatErrorKind::none, "the engine could not start"));
        answers.add (test::json (chat.state()));
        answers.add (test::json (chat.save()));
        answers.add (test::json (chat.diagnostics()));
    }
    answers.add (test::json (buildChatDiagnostics ({})));

    // A rack of this data folder, whose hosted engine holds the token: its answers and its project state.
    {
        RackProcessor rack;
        EXPECT_TRUE (rack.getChat()->hasEngine());
        answers.add (test::json (rack.getChat()->send ("hello")));
        rack.getChat()->stop();
        answers.add (test::json (rack.getChat()->state()));
        answers.add (rack.diagnosticsReport());
        juce::MemoryBlock state;
        rack.getStateInformation (state);
        answers.add (state.toString());
        answers.add (test::json (rack.getChat()->diagnostics()));
    }

    juce::StringArray log;
    log.addLines (chatLogPath().loadFileAsString());
    // Seven refused texts, the junk bytes and the two engine errors make ten.
    EXPECT_GE (log.size(), 10) << "every failure above wrote its line";
    EXPECT_TRUE (log.joinIntoString ("\n").contains ("this rack has no chat: hosted endpoint requires HTTPS"));
    EXPECT_TRUE (log.joinIntoString ("\n").contains ("the engine failed: hosted access token refused"));
    EXPECT_TRUE (ProcessLogger::logFile().loadFileAsString().contains ("the engine failed: hosted access token refused"));

    for (const auto& answer : answers)
        EXPECT_FALSE (answer.contains (token)) << answer.substring (0, 300);
    // The configuration file itself has to hold the token, so it is passed as the one file exempt
    // from the search.
    EXPECT_EQ (test::filesHolding (data.get(), token, config), juce::StringArray());
    EXPECT_EQ (test::filesHolding (DataDirectory::logsFolder(), token, config), juce::StringArray());
}
} // namespace morlex
