/*
 * Checks how the chat settings are found, read and judged, down to whether a rack gets a chat.
 * loadChatConfig() takes no argument and finds its file through the environment, so ConfigScene
 * points MORLEX_CHAT_CONFIG at a file in a temporary folder before a test writes it. Problems come
 * back as text in lastError, and an empty lastError marks a usable file. hostedEndpointAllowed()
 * is also checked on its own, and chatConfigForRack() together with the line it leaves in the chat
 * log.
 */
#include "ChatTestSupport.h"
#include "chat/ChatConfig.h"
#include "chat/ChatConfigForRack.h"
#include "chat/ChatLog.h"
#include "platform/DataDirectory.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

namespace morlex
{
namespace
{
/** A chat.json named by MORLEX_CHAT_CONFIG, in a folder that also holds programs a configuration can name. */
struct ConfigScene
{
    // The order of these members counts: file is built from folder and config from file.
    // Destruction runs backwards, so the environment guard ends before the folder does.
    test::TemporaryFolder folder;
    juce::File file = folder / "chat.json";
    test::ScopedEnvironment config { "MORLEX_CHAT_CONFIG", file.getFullPathName() };

    ConfigScene()
    {
        // Plain text files holding "#" are enough: the usable claude-code rows expect them to pass
        // as programs.
        for (const auto* name : { "claude", "node", "bridge.js" })
            (folder / name).replaceWithText ("#");
    }

    /** The text with $PATH standing for the file and $DIR for its folder. */
    juce::String expand (const juce::String& text) const
    {
        return text.replace ("$PATH", file.getFullPathName()).replace ("$DIR", folder.get().getFullPathName());
    }

    // Placeholders are replaced on the way to disk, so a configuration can hold absolute paths
    // into a folder whose name is known only at run time.
    void write (const juce::String& text) const { file.replaceWithText (expand (text)); }
};

// Endpoint and token go into the JSON unescaped, so a token can carry a JSON escape: a backslash
// and t in the file become a tab once parsed. extra has to begin with its own comma.
juce::String hosted (const juce::String& endpoint, const juce::String& token = "tok-123", const juce::String& extra = {})
{
    return "{\"engine\": \"hosted\", \"endpoint\": \"" + endpoint + "\", \"access_token\": \"" + token + "\"" + extra + "}";
}

// Kept with $PATH in it, since each scene has its own folder; the text goes through expand()
// before it is compared.
const juce::String tokenError = "access_token in $PATH is missing or invalid (1 to 4096 characters without spaces, "
                                "tabs or line breaks)";
const juce::String endpointError = "hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)";
} // namespace

TEST (ChatConfig, EveryProblemOfTheFileIsNamedInLastErrorAndAUsableFileIsReadWhole)
{
    struct Case
    {
        const char* name;
        std::optional<juce::String> text; // nullopt: no file
        juce::String error;
        juce::String endpoint = {};
    };
    // 4096 characters is the longest token accepted; the rows below use this one and then one
    // character more.
    const juce::String longToken = juce::String::repeatedString ("a", 4096);
    const Case cases[] = {
        { "no file", std::nullopt, "no chat configuration at $PATH" },
        { "not JSON", juce::String ("{\"engine\": "), "$PATH is not readable JSON" },
        { "not an object", juce::String ("[\"hosted\"]"), "$PATH is not readable JSON" },
        { "nested past the reader's limit", juce::String::repeatedString ("[", 200), "$PATH is not readable JSON" },
        { "no engine", juce::String ("{}"), "unknown engine \"\" in $PATH" },
        { "an engine this build does not know", juce::String ("{\"engine\": \"gpt\"}"), "unknown engine \"gpt\" in $PATH" },
        { "https", hosted ("https://ai.example.com/api"), {}, "https://ai.example.com/api" },
        { "trailing slashes", hosted ("https://ai.example.com:8443//"), {}, "https://ai.example.com:8443" },
        { "loopback http without the switch", hosted ("http://127.0.0.1:8080"), endpointError },
        { "loopback http with the switch", hosted ("http://127.0.0.1:8080", "tok", ", \"allow_local_http\": true"), {},
          "http://127.0.0.1:8080" },
        { "the switch as a string", hosted ("http://127.0.0.1:8080", "tok", ", \"allow_local_http\": \"true\""), endpointError },
        { "http to localhost even with the switch", hosted ("http://localhost:8080", "tok", ", \"allow_local_http\": true"),
          endpointError },
        { "plain http elsewhere", hosted ("http://ai.example.com"), endpointError },
        { "a query", hosted ("https://ai.example.com/?x=1"), endpointError },
        { "a user name", hosted ("https://me@ai.example.com"), endpointError },
        { "a fragment", hosted ("https://ai.example.com/#top"), endpointError },
        { "a space", hosted ("https://ai.example.com/a b"), endpointError },
        { "no host", hosted ("https://"), endpointError },
        { "no scheme", hosted ("ai.example.com"), endpointError },
        { "no endpoint", juce::String ("{\"engine\": \"hosted\", \"access_token\": \"tok\"}"), endpointError },
        { "no token", juce::String ("{\"engine\": \"hosted\", \"endpoint\": \"https://ai.example.com\"}"), tokenError },
        { "a token of 4096 characters", hosted ("https://ai.example.com", longToken), {}, "https://ai.example.com" },
        { "a token of 4097 characters", hosted ("https://ai.example.com", longToken + "a"), tokenError },
        { "a token with a trailing space", hosted ("https://ai.example.com", "tok "), tokenError },
        { "a token with a tab", hosted ("https://ai.example.com", "to\\tk"), tokenError },
        { "a token with a line feed", hosted ("https://ai.example.com", "to\\nk"), tokenError },
        { "claude missing", juce::String ("{\"engine\": \"claude-code\"}"), "claude is missing, in $PATH" },
        { "claude relative", juce::String ("{\"engine\": \"claude-code\", \"claude\": \"bin/claude\"}"),
          "claude is not an absolute path (\"bin/claude\"), in $PATH" },
        { "node missing", juce::String ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/claude\"}"), "node is missing, in $PATH" },
        { "mcp_entry missing",
          juce::String ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/claude\", \"node\": \"$DIR/node\"}"),
          "mcp_entry is missing, in $PATH" },
        { "claude not a file",
          juce::String ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/gone\", \"node\": \"$DIR/node\", \"mcp_entry\": \"$DIR/bridge.js\"}"),
          "$DIR/gone is not a program this computer can run" },
        { "node not a file",
          juce::String ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/claude\", \"node\": \"$DIR/gone\", \"mcp_entry\": \"$DIR/bridge.js\"}"),
          "$DIR/gone is not a program this computer can run" },
        { "bridge not a file",
          juce::String ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/claude\", \"node\": \"$DIR/node\", \"mcp_entry\": \"$DIR/gone.js\"}"),
          "$DIR/gone.js does not exist" },
        { "claude-code usable",
          juce::String ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/claude\", \"node\": \"$DIR/node\", \"mcp_entry\": \"$DIR/bridge.js\"}"),
          {} },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        // A new scene per row, so that the row without a file finds none left over from the row
        // before.
        ConfigScene scene;
        if (row.text.has_value())
            scene.write (*row.text);

        const auto config = loadChatConfig();
        EXPECT_EQ (config.lastError, scene.expand (row.error));
        // The table states no endpoint for refused files, and the claude-code row has none to
        // compare.
        if (row.error.isEmpty() && config.engine == "hosted")
        {
            EXPECT_EQ (config.endpoint, row.endpoint);
        }
    }
}

TEST (ChatConfig, AUsableFileKeepsEverySettingItsEngineReads)
{
    ConfigScene scene;
    // The trailing slash is dropped on reading, and the local switch is kept even though an https
    // endpoint does not need it.
    scene.write (hosted ("https://ai.example.com/", "secret-1", ", \"allow_local_http\": true"));
    auto config = loadChatConfig();
    EXPECT_EQ (config.engine, "hosted");
    EXPECT_EQ (config.endpoint, "https://ai.example.com");
    EXPECT_EQ (config.accessToken, "secret-1");
    EXPECT_TRUE (config.allowLocalHttp);

    // "$DIR/./node" comes back without the dot step, and effort, which the file leaves out, comes
    // back as medium.
    scene.write ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/claude\", \"node\": \"$DIR/./node\", "
                 "\"mcp_entry\": \"$DIR/bridge.js\", \"model\": \"m-2\"}");
    config = loadChatConfig();
    EXPECT_EQ (config.lastError, "");
    EXPECT_EQ (config.claude, (scene.folder / "claude").getFullPathName());
    EXPECT_EQ (config.node, (scene.folder / "node").getFullPathName());
    EXPECT_EQ (config.mcpEntry, (scene.folder / "bridge.js").getFullPathName());
    EXPECT_EQ (config.model, "m-2");
    EXPECT_EQ (config.effort, "medium");
}

TEST (ChatConfig, TheFileIsTheDataFolderOnesUnlessTheEnvironmentNamesAnAbsolutePath)
{
    test::TemporaryFolder data;
    // Stays set for both blocks, so the second one also shows that a relative MORLEX_CHAT_CONFIG
    // is an error and no reason to fall back to the data folder.
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
    {
        const test::ScopedEnvironment unset ("MORLEX_CHAT_CONFIG", std::nullopt);
        EXPECT_EQ (chatConfigPath(), DataDirectory::get().getChildFile ("chat.json"));
        EXPECT_EQ (loadChatConfig().lastError, "no chat configuration at " + (data / "chat.json").getFullPathName());
    }
    {
        const test::ScopedEnvironment relative ("MORLEX_CHAT_CONFIG", juce::String ("conf/chat.json"));
        // A default-made File holds no path, which is how the refusal shows at this level.
        EXPECT_EQ (chatConfigPath(), juce::File());
        EXPECT_EQ (loadChatConfig().lastError, "MORLEX_CHAT_CONFIG is not an absolute path");
    }
}

TEST (ChatConfig, AFileLargerThanTheLimitIsRefusedUnread)
{
    ConfigScene scene;
    // A valid configuration padded past the limit: only its size refuses it.
    const auto valid = hosted ("https://ai.example.com", "tok", ", \"pad\": \"");
    // The closing quote and brace take two bytes, so valid + (max - valid - 2) + 2 is exactly the
    // limit. Characters can be counted as bytes because the text is all ASCII.
    const auto padding = juce::String::repeatedString ("x", (int) maxChatConfigBytes - valid.length() - 2);
    scene.write (valid + padding + "\"}");
    ASSERT_EQ (scene.file.getSize(), maxChatConfigBytes);
    EXPECT_EQ (loadChatConfig().lastError, "");

    // One x more, and JSON that is just as valid is refused.
    scene.write (valid + padding + "x\"}");
    EXPECT_EQ (loadChatConfig().lastError, scene.file.getFullPathName() + " is larger than 256 KiB and was not read");
}

TEST (ChatConfig, AConfigurationThatIsAPipeIsRefusedWithoutWaitingForAWriter)
{
    ConfigScene scene;
    // The expected refusal is the one for unreadable JSON; a pipe gets no wording of its own.
    ASSERT_EQ (::mkfifo (scene.file.getFullPathName().toRawUTF8(), 0600), 0);
    // Opening a pipe for reading would wait for a writer that never comes.
    EXPECT_EQ (loadChatConfig().lastError, scene.file.getFullPathName() + " is not readable JSON");
}

TEST (ChatConfig, TheEndpointRuleStandsOnItsOwn)
{
    struct Case
    {
        const char* endpoint;
        bool allowLocalHttp;
        bool allowed;
    };
    const Case cases[] = {
        { "https://ai.example.com", false, true },
        { "HTTPS://ai.example.com/v", false, true },
        { "https://[::1]:8443", false, true },
        { "http://127.0.0.1", true, true },
        { "http://127.0.0.1:9/x", true, true },
        { "http://127.0.0.1", false, false },
        { "http://127.0.0.2", true, false },
        { "http://[::1]", true, false },
        { "ftp://ai.example.com", true, false },
        { "https://:443", false, false },
        { "https:/ai.example.com", false, false },
        { "", true, false },
        { "https://ai.example.com\r\n", false, false },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.endpoint);
        EXPECT_EQ (hostedEndpointAllowed (row.endpoint, row.allowLocalHttp), row.allowed);
    }
}

TEST (ChatConfig, ARackWithoutAUsableHostedConfigurationHasNoChatAndTheChatLogSaysWhy)
{
    struct Case
    {
        const char* name;
        juce::String hubId;
        std::optional<juce::String> text;
        juce::String line; // empty: no line
        bool config;
    };
    // An empty hub id gives no configuration and no log line, even with a good file. The
    // claude-code row names a file that loads without error and is still turned down, because a
    // rack takes the hosted engine alone.
    const Case cases[] = {
        { "no hub id", {}, hosted ("https://ai.example.com"), {}, false },
        { "no file", "0123456789abcdef0123456789abcdef", std::nullopt, "this rack has no chat: no chat configuration at $PATH",
          false },
        { "bad token", "0123456789abcdef0123456789abcdef", hosted ("https://ai.example.com", "a b"),
          "this rack has no chat: " + tokenError, false },
        { "claude-code", "0123456789abcdef0123456789abcdef",
          juce::String ("{\"engine\": \"claude-code\", \"claude\": \"$DIR/claude\", \"node\": \"$DIR/node\", \"mcp_entry\": \"$DIR/bridge.js\"}"),
          "this rack has no chat: only the hosted engine exists in this build", false },
        { "hosted", "0123456789abcdef0123456789abcdef", hosted ("https://ai.example.com"), {}, true },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        ConfigScene scene;
        // A log folder per row, so the count below sees the lines of this row alone.
        test::TemporaryFolder logs;
        const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName());
        if (row.text.has_value())
            scene.write (*row.text);

        const auto config = chatConfigForRack (row.hubId);
        EXPECT_EQ (config.has_value(), row.config);

        juce::StringArray lines;
        lines.addLines (chatLogPath().loadFileAsString());
        // The line break at the end of the log could leave an empty entry, which would spoil the
        // count.
        lines.removeEmptyStrings();
        if (row.line.isEmpty())
            EXPECT_TRUE (lines.isEmpty()) << lines.joinIntoString ("\n");
        else
        {
            EXPECT_EQ (lines.size(), 1);
            // What stands before the first tab is left out of the comparison. Without a tab the
            // result would be empty, so such a line fails.
            EXPECT_EQ (lines[0].fromFirstOccurrenceOf ("\t", false, false), scene.expand (row.line));
        }
    }
}
} // namespace morlex
