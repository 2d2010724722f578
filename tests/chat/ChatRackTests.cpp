/*
 * Builds RackProcessor objects over private folders and checks how a rack's chat follows from its
 * hub id and its configuration file, how a conversation outlives a rebuilt engine, and when it
 * reaches the saved state. RackScene sets the environment first and the rack is built afterwards,
 * so that the folders and switches are in place by then. The last test loads the plug-in through a
 * host instead and reads the log file that its instances share.
 */
#include "ChatTestSupport.h"
#include "chat/ChatLog.h"
#include "plugin/HostedHalvardin.h"
#include "plugin/RackProcessor.h"
#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

#include <optional>

namespace morlex
{
namespace
{
/** A rack of this process that may join the hub, over a data folder and a chat log folder of its own. */
struct RackScene
{
    // The folders come first because the overrides below take their paths from them. Members are
    // destroyed in reverse order, so the environment is put back before the folders go.
    test::TemporaryFolder data, logs;
    test::ScopedEnvironment dataDir { "MORLEX_DATA_DIR", data.get().getFullPathName() };
    test::ScopedEnvironment logDir { "MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName() };
    test::ScopedEnvironment config { "MORLEX_CHAT_CONFIG", std::nullopt };
    test::ScopedEnvironment hubFile { "MORLEX_HUB_FILE", (data / "hub.json").getFullPathName() };
    test::ScopedEnvironment hubDir { "MORLEX_HUB_DIR", std::nullopt };
    test::ScopedEnvironment safeMode { "MORLEX_SAFE_MODE", std::nullopt };
    // Optional because its value depends on the constructor's argument: unset lets a rack join the
    // hub, 1 keeps it out.
    std::optional<test::ScopedEnvironment> noHub;

    explicit RackScene (bool hub) { noHub.emplace ("MORLEX_NO_HUB", hub ? std::nullopt : std::optional<juce::String> ("1")); }

    void writeConfig (const juce::String& text) const { (data / "chat.json").replaceWithText (text); }

    juce::StringArray chatLog() const
    {
        juce::StringArray lines;
        lines.addLines (chatLogPath().loadFileAsString());
        lines.removeEmptyStrings();
        // Time stamps are cut off up to the tab, so that the result can be compared with fixed
        // texts.
        for (auto& line : lines)
            line = line.fromFirstOccurrenceOf ("\t", false, false);
        return lines;
    }
};

const char* const hostedConfig = R"({"engine": "hosted", "endpoint": "https://127.0.0.1:9", "access_token": "tok"})";
} // namespace

TEST (ChatRack, ARackBuildsItsHostedEngineOnlyWithAHubIdAndAUsableConfiguration)
{
    struct Case
    {
        const char* name;
        bool hub;
        std::optional<juce::String> config;
        bool engine;
        juce::String line; // $DATA for the data folder
    };
    // The first row has a usable configuration and still gets no engine, and unlike the refused
    // ones it writes no line. In the last row silence goes with success.
    const Case cases[] = {
        { "no hub", false, juce::String (hostedConfig), false, {} },
        { "no configuration", true, std::nullopt, false, "this rack has no chat: no chat configuration at $DATA/chat.json" },
        { "an unusable endpoint", true,
          juce::String (R"({"engine": "hosted", "endpoint": "http://ai.example.com", "access_token": "tok"})"), false,
          "this rack has no chat: hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)" },
        { "the other engine", true,
          juce::String (R"({"engine": "claude-code", "claude": "$DATA/p", "node": "$DATA/p", "mcp_entry": "$DATA/p"})"), false,
          "this rack has no chat: only the hosted engine exists in this build" },
        { "hosted", true, juce::String (hostedConfig), true, {} },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const RackScene scene (row.hub);
        const auto dataPath = scene.data.get().getFullPathName();
        (scene.data / "p").replaceWithText ("#");
        // The data folder differs for each row, so its path is put in for $DATA here and in the
        // expected line alike. The file p written above gives the three program paths something
        // that exists, which leaves the engine's kind as the reason in the expected line.
        if (row.config.has_value())
            scene.writeConfig (row.config->replace ("$DATA", dataPath));

        RackProcessor rack;
        EXPECT_EQ (rack.getHubId().isNotEmpty(), row.hub);
        ASSERT_NE (rack.getChat(), nullptr);
        EXPECT_EQ (rack.getChat()->hasEngine(), row.engine);
        EXPECT_EQ ((bool) rack.getChat()->state()["available"], row.engine);
        EXPECT_EQ (scene.chatLog(), row.line.isEmpty() ? juce::StringArray()
                                                        : juce::StringArray (row.line.replace ("$DATA", dataPath)));
    }
}

TEST (ChatRack, RebuildingTheChatKeepsTheConversationAndReadsTheConfigurationAfresh)
{
    const RackScene scene (true);
    // Made while no configuration exists, so the rack starts without an engine yet can hold a
    // restored conversation.
    RackProcessor rack;
    ASSERT_FALSE (rack.getChat()->hasEngine());
    rack.getChat()->restore (juce::JSON::parse (R"({"version": 1, "messages": [{"role": "user", "text": "hello", "ts": 4},
                                                   {"role": "ai", "text": "hi", "ts": 5}]})"));

    scene.writeConfig (hostedConfig);
    rack.reloadChatEngine();
    EXPECT_TRUE (rack.getChat()->hasEngine());
    const auto messages = rack.getChat()->state()["messages"];
    ASSERT_EQ (messages.size(), 2);
    EXPECT_EQ (messages[0]["text"], "hello");
    EXPECT_EQ ((int) messages[1]["ts"], 5);
}

TEST (ChatRack, ABurstOfConversationChangesReachesTheSavedStateOnceOnTheNextTickAndTheHostsSaveAtOnce)
{
    const RackScene scene (true);
    RackProcessor rack;
    ASSERT_NE (rack.getChat(), nullptr);
    const auto before = rack.getSession().getConversationText();

    // No messages are pumped during the loop, so no tick can run and the session's text must stay
    // as it was. pumpUntil then lets one through and waits up to 2000 ms for the last note, number
    // 199.
    for (int i = 0; i < 200; ++i)
        rack.getChat()->addNote ("note " + juce::String (i));
    EXPECT_EQ (rack.getSession().getConversationText(), before) << "the burst rebuilt nothing on its way";
    EXPECT_TRUE (test::pumpUntil ([&] { return rack.getSession().getConversationText().contains ("note 199"); }, 2000));

    // A host that saves on the message thread gets the conversation as it is, not as of the last tick.
    rack.getChat()->addNote ("the last word");
    juce::MemoryBlock state;
    rack.getStateInformation (state);
    EXPECT_TRUE (state.toString().contains ("the last word"));
}

TEST (ChatRack, TwoRacksHostedInOneProcessWriteWholeLinesToOneChatLog)
{
    const test::HostedHalvardin hosting;
    const test::TemporaryFolder logs, hub;
    const test::ScopedEnvironment hubOn ("MORLEX_NO_HUB", std::nullopt);
    const test::ScopedEnvironment hubFile ("MORLEX_HUB_FILE", (hub / "hub.json").getFullPathName());
    const test::ScopedEnvironment hubDir ("MORLEX_HUB_DIR", std::nullopt);
    const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName());
    const test::ScopedEnvironment config ("MORLEX_CHAT_CONFIG", std::nullopt);

    {
        // Both instances are alive together and released at the end of this scope, before the file
        // is read.
        auto first = hosting.load();
        auto second = hosting.load();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);
    }

    // The plug-in's own copy of the chat log writes the file of this process, as the test would.
    const auto file = chatLogPath();
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.endsWith ("\n"));
    juce::StringArray lines;
    lines.addTokens (text, "\n", {});
    lines.removeEmptyStrings();
    // The framework's VST3 host may make an instance of its own while it looks at the bundle.
    EXPECT_GE (lines.size(), 2) << text;
    // The path lies in the data folder of the hosted plug-in; this test makes none of its own.
    const auto expected = "this rack has no chat: no chat configuration at "
                          + test::hostedDataFolder().getChildFile ("chat.json").getFullPathName();
    for (const auto& line : lines)
        EXPECT_EQ (line.fromFirstOccurrenceOf ("\t", false, false), expected);
    // A single name in the folder shows that the instances shared a file instead of each making
    // one.
    EXPECT_EQ (test::namesIn (logs.get()), juce::StringArray (file.getFileName()));
}
} // namespace morlex
