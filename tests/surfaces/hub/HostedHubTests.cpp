#include "HubClient.h"
#include "plugin/HostedHalvardin.h"
#include "support/JucePrinters.h"

#include "platform/JsonText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace morlex
{
namespace
{
juce::var parse (const juce::String& text) { return juce::JSON::parse (text); }

} // namespace

TEST (HostedHub, TwoRacksInOneProcessAreListedAndCalledThroughTheirHub)
{
    const test::HostedHalvardin hosting;
    const test::TemporaryFolder folder;
    const auto file = folder.get().getChildFile ("hub.json");
    const test::ScopedEnvironment hubOn ("MORLEX_NO_HUB", std::nullopt);
    const test::ScopedEnvironment hubFile ("MORLEX_HUB_FILE", file.getFullPathName());
    const test::ScopedEnvironment hubDir ("MORLEX_HUB_DIR", std::nullopt);
    const test::ScopedEnvironment devTools ("MORLEX_DEV_UI_HUB", juce::String ("1"));

    {
        auto first = hosting.load();
        auto second = hosting.load();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);
        ASSERT_TRUE (test::pumpUntil ([&] { return file.existsAsFile(); }, 2000));
        const auto hub = test::Discovery::read (file);
        ASSERT_GT (hub.port, 0);

        const auto replies = test::whilePumping ([&]
        {
            test::HubClient client (hub.port, hub.token);
            juce::Array<juce::var> got;
            got.add (client.request ("hub.instances"));
            const auto ids = got[0]["result"]["instances"];
            for (int i = 0; i < 2; ++i)
            {
                const auto id = ids[i]["id"].toString();
                got.add (client.request ("ui.state", {}, id));
                got.add (client.request ("ui.call", parse (R"({"tool": "set_params", "args": {"slot": 0}})"), id));
                got.add (client.request ("chain_state", juce::var(), id));
            }
            got.add (client.request ("hub.schema"));
            // A change on the second rack, through the hub, is seen there and not on the first.
            const auto second = ids[1]["id"].toString();
            got.add (client.request ("chain_edit", parse (R"({"output_gain_db": -6})"), second));
            got.add (client.request ("chain_state", juce::var(), ids[0]["id"].toString()));
            got.add (client.request ("ui.call", parse (R"({"tool": "chain_state"})"), second));
            got.add (client.request ("ui.state", {}, second));
            return got;
        });

        ASSERT_EQ (replies.size(), 12);
        const auto instances = replies[0]["result"]["instances"];
        ASSERT_EQ (instances.size(), 2);
        EXPECT_EQ (instances[0]["name"].toString(), "Rack");
        EXPECT_EQ (instances[1]["name"].toString(), "Rack");
        EXPECT_NE (instances[0]["id"].toString(), instances[1]["id"].toString());

        for (int i = 0; i < 2; ++i)
        {
            SCOPED_TRACE (i);
            const auto state = replies[1 + 3 * i];
            ASSERT_TRUE ((bool) state["ok"]) << juce::JSON::toString (state);
            EXPECT_EQ (state["result"]["name"].toString(), "Rack");
            EXPECT_EQ ((int) state["result"]["link"]["port"], hub.port);
            EXPECT_TRUE ((bool) state["result"]["link"]["running"]);
            EXPECT_EQ (juce::JSON::toString (replies[2 + 3 * i], true),
                       R"({"id": )" + juce::String (3 + 3 * i) + R"(, "ok": false, "error": "the rack window cannot call set_params"})");
            // Any other tool reaches the rack's own dispatcher.
            const auto chain = replies[3 + 3 * i];
            ASSERT_TRUE ((bool) chain["ok"]) << juce::JSON::toString (chain);
            EXPECT_EQ (chain["result"]["slots"].size(), 0);
            EXPECT_EQ (chain["result"]["revision"], juce::var (1));
        }

        const auto schema = replies[7];
        ASSERT_TRUE ((bool) schema["ok"]);
        EXPECT_EQ (schema["result"]["tools"].size(), 16);

        ASSERT_TRUE ((bool) replies[8]["ok"]) << juce::JSON::toString (replies[8]);
        EXPECT_EQ ((double) replies[9]["result"]["output_gain_db"], 0.0);
        EXPECT_EQ ((double) replies[10]["result"]["output_gain_db"], -6.0);
        EXPECT_EQ (replies[10]["result"]["revision"], juce::var (2));
        // The hub's calls count as the assistant's.
        const auto activity = replies[11]["result"]["activity"];
        ASSERT_EQ (activity.size(), 1);
        EXPECT_EQ (activity[0]["tool"].toString(), "chain_edit");
        EXPECT_EQ (activity[0]["source"].toString(), "ai");

        // Without the developer switch the page's tools are no tools at all.
        const test::ScopedEnvironment devOff ("MORLEX_DEV_UI_HUB", std::nullopt);
        const auto closed = test::whilePumping ([&]
        {
            return test::HubClient (hub.port, hub.token).request ("ui.state", {}, instances[1]["id"].toString());
        });
        EXPECT_EQ (closed["error"].toString(), "unknown tool: ui.state");
    }

    // The last rack gone, the hub stops and takes its discovery file with it.
    EXPECT_TRUE (test::pumpUntil ([&] { return ! file.existsAsFile(); }, 3000));
}
} // namespace morlex

namespace morlex
{
TEST (HostedHub, EveryReplyIsJsonToAStrictParserWhateverCharactersANameHolds)
{
    const test::HostedHalvardin hosting;
    const test::TemporaryFolder folder;
    const test::TemporaryFolder presets;
    const auto file = folder.get().getChildFile ("hub.json");
    const test::ScopedEnvironment hubOn ("MORLEX_NO_HUB", std::nullopt);
    const test::ScopedEnvironment hubFile ("MORLEX_HUB_FILE", file.getFullPathName());
    const test::ScopedEnvironment hubDir ("MORLEX_HUB_DIR", std::nullopt);
    const test::ScopedEnvironment presetDir ("MORLEX_RACK_PRESET_DIR", presets.get().getFullPathName());

    // A file an earlier version wrote under a name with a bell and an escape in it.
    const auto bell = juce::String::charToString (0x07);
    const auto escape = juce::String::charToString (0x1b);
    ASSERT_TRUE (presets.get().getChildFile ("old" + bell + escape + ".morlex.json")
                     .replaceWithText (R"({"version": 1, "name": "old", "slots": []})"));

    auto rack = hosting.load();
    ASSERT_NE (rack, nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return file.existsAsFile(); }, 2000));
    const auto hub = test::Discovery::read (file);

    juce::String emoji;
    for (int i = 0; i < 100; ++i)
        emoji << juce::String::charToString (0x1f3b5);
    const juce::String names[] = { "bell" + bell, "a" + escape + "b", juce::String::charToString (0x7f), "line\nbreak",
                                   "tab\there", ".", "..", emoji };

    struct Reply
    {
        juce::String sent, line;
    };
    const auto replies = test::whilePumping ([&]
    {
        test::HubClient client (hub.port, hub.token);
        std::vector<Reply> got;
        int id = 0;
        const auto send = [&] (const juce::String& tool, const juce::var& args)
        {
            auto* request = new juce::DynamicObject();
            request->setProperty ("id", ++id);
            request->setProperty ("token", hub.token);
            request->setProperty ("tool", tool);
            request->setProperty ("args", args);
            const auto text = toJsonText (juce::var (request));
            client.sendLine (text);
            got.push_back ({ text, client.readLine().value_or ("(no reply)") });
        };
        for (const auto& name : names)
        {
            auto* args = new juce::DynamicObject();
            args->setProperty ("name", name);
            send ("save_rack_preset", juce::var (args));
        }
        send ("list_rack_presets", juce::var (new juce::DynamicObject()));
        send ("chain_state", juce::var (new juce::DynamicObject()));
        return got;
    });

    ASSERT_EQ (replies.size(), std::size (names) + 2);
    for (const auto& reply : replies)
    {
        SCOPED_TRACE (reply.sent.toStdString());
        nlohmann::json parsed;
        ASSERT_NO_THROW (parsed = nlohmann::json::parse (reply.line.toStdString())) << reply.line;
        ASSERT_TRUE (parsed.is_object());
        EXPECT_TRUE (parsed.contains ("ok"));
    }
    for (size_t i = 0; i < std::size (names); ++i)
    {
        SCOPED_TRACE (i);
        const auto parsed = nlohmann::json::parse (replies[i].line.toStdString());
        EXPECT_FALSE (parsed["ok"].get<bool>()) << "a name no file can be saved under is refused";
        const auto error = parsed["error"].get<std::string>();
        EXPECT_TRUE (error.find ("control characters") != std::string::npos || error.find ("only dots") != std::string::npos
                     || error.find ("too long for a file name") != std::string::npos)
            << error;
    }
    const auto listed = nlohmann::json::parse (replies[std::size (names)].line.toStdString());
    ASSERT_TRUE (listed["ok"].get<bool>());
    ASSERT_EQ (listed["result"]["presets"].size(), 1u) << "nothing was created, the old file is still listed";

    // Nothing was written: no file with a control character, no hidden file of dots.
    EXPECT_EQ (presets.get().getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles), 1);
    EXPECT_FALSE (presets.get().getChildFile ("..morlex.json").exists());
    EXPECT_FALSE (presets.get().getChildFile ("...morlex.json").exists());
}
} // namespace morlex
