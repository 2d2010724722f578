/*
 * Loads racks as hosted plugins, lets them open their hub in a temporary folder and talks to it
 * over a socket as an outside client would. Each test sets the environment, loads a rack, waits
 * for the discovery file and takes the port and token from it. Requests run on a second thread
 * through whilePumping while the test's own thread serves messages. The replies come back in the
 * order sent and are checked by index, so the order of the requests matters. PresetHub holds this
 * set-up for the tests that write their request lines by hand.
 */
#include "HubClient.h"
#include "plugin/HostedHalvardin.h"
#include "support/JucePrinters.h"

#include "platform/JsonText.h"
#include "platform/Utf8Text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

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
    // Set before a rack is loaded, and declared outside the inner block, so that these values
    // still hold while the racks are destroyed and the hub stops.
    const test::ScopedEnvironment hubOn ("MORLEX_NO_HUB", std::nullopt);
    const test::ScopedEnvironment hubFile ("MORLEX_HUB_FILE", file.getFullPathName());
    const test::ScopedEnvironment hubDir ("MORLEX_HUB_DIR", std::nullopt);
    const test::ScopedEnvironment devTools ("MORLEX_DEV_UI_HUB", juce::String ("1"));

    {
        // Both racks belong to this inner block. They are gone when it ends, while the folder and
        // the environment are still there for the last wait.
        auto first = hosting.load();
        auto second = hosting.load();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);
        ASSERT_TRUE (test::pumpUntil ([&] { return file.existsAsFile(); }, 2000));
        const auto hub = test::Discovery::read (file);
        ASSERT_GT (hub.port, 0);

        // The client blocks while it waits for a reply, so it has a thread of its own: on this
        // thread it would keep the messages from being served that the hub's answers depend on.
        const auto replies = test::whilePumping ([&]
        {
            // One client sends all of these requests and counts its ids from 1, so replies[n]
            // carries the id n + 1.
            test::HubClient client (hub.port, hub.token);
            juce::Array<juce::var> got;
            got.add (client.request ("hub.instances"));
            const auto ids = got[0]["result"]["instances"];
            for (int i = 0; i < 2; ++i)
            {
                const auto id = ids[i]["id"].toString();
                got.add (client.request ("ui.state", {}, id));
                got.add (client.request ("ui.call", parse (R"({"tool": "set_params", "args": {"slot": 0}})"), id));
                // A void args value leaves "args" out of the request altogether, so this also
                // covers a call without arguments.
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

        // 12 is one list, three requests for each of two racks, the schema and four more. Index 0
        // is the list, 1 to 3 the first rack, 4 to 6 the second, 7 the schema and 8 to 11 the edit
        // and what follows it. A request added in between shifts the indices below.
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
            // The reply is compared as text, which also fixes the order of its properties. The
            // expected ids follow from the request order: 3 for the first rack (replies[2]) and 6
            // for the second (replies[5]).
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
        // Revision 1 before the edit and 2 after it: one edit is one step, and the reads in
        // between do not count.
        EXPECT_EQ (replies[10]["result"]["revision"], juce::var (2));
        // The hub's calls count as the assistant's.
        const auto activity = replies[11]["result"]["activity"];
        // The second rack was also asked for chain_state and ui.state, yet the list holds one
        // entry: reading leaves no trace in the activity.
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
    // Written straight into the folder, since the hub refuses to save under such a name. Only the
    // file name holds the control characters; the document inside says plain "old".
    ASSERT_TRUE (presets.get().getChildFile ("old" + bell + escape + ".morlex.json")
                     .replaceWithText (R"({"version": 1, "name": "old", "slots": []})"));

    auto rack = hosting.load();
    ASSERT_NE (rack, nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return file.existsAsFile(); }, 2000));
    const auto hub = test::Discovery::read (file);

    // 100 characters of four UTF-8 bytes each make 400 bytes, more than the 255 a file name can
    // usually have, though the count of characters alone would fit.
    juce::String emoji;
    for (int i = 0; i < 100; ++i)
        emoji << juce::String::charToString (0x1f3b5);
    const auto character = [] (juce::juce_wchar c) { return juce::String::charToString (c); };
    // Each of these must be refused. The character 0x202e turns the text after it around, so
    // "abc", 0x202e, "gpj.exe" is displayed like "abcexe.jpg". The last name does not begin with a
    // dot itself, but would once the question mark is left out.
    const juce::String names[] = { "bell" + bell, "a" + escape + "b", character (0x7f), "line\nbreak",
                                   "tab\there", ".", "..", emoji, "next" + character (0x85) + "line", character (0x9f),
                                   "abc" + character (0x202e) + "gpj.exe", character (0x2067) + "x", "a" + character (0x2028) + "b",
                                   "a" + character (0x2029) + "b", ".hidden", "?.hidden" };

    struct Reply
    {
        juce::String sent, line;
    };
    const auto replies = test::whilePumping ([&]
    {
        test::HubClient client (hub.port, hub.token);
        std::vector<Reply> got;
        int id = 0;
        // Builds the line here instead of using HubClient::request, which hands back a reply
        // already parsed by JUCE. The strict parser needs the reply line itself. The var made from
        // the new object takes ownership of it.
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

    // The two extra replies are the preset list and the chain state, at the indices right after
    // the names.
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
                     || error.find ("too long for a file name") != std::string::npos
                     || error.find ("starts with a dot, which hides it") != std::string::npos)
            << error;
    }
    const auto listed = nlohmann::json::parse (replies[std::size (names)].line.toStdString());
    ASSERT_TRUE (listed["ok"].get<bool>());
    ASSERT_EQ (listed["result"]["presets"].size(), 1u) << "nothing was created, the old file is still listed";

    // Nothing was written: no file with a control character, no hidden file.
    EXPECT_EQ (presets.get().getNumberOfChildFiles (juce::File::findFiles), 1);
    // The names "." and ".." with the ending added would give these two files.
    EXPECT_FALSE (presets.get().getChildFile ("..morlex.json").exists());
    EXPECT_FALSE (presets.get().getChildFile ("...morlex.json").exists());
}
} // namespace morlex

namespace morlex
{
namespace
{
/** A hosted rack on a hub of its own, with a rack preset folder of its own. */
struct PresetHub
{
    // The order of the members matters. The folders come first because the environment values are
    // made from their paths, and the rack comes after both. Destruction runs the other way, so the
    // rack goes while its folders and environment still stand.
    test::HostedHalvardin hosting;
    test::TemporaryFolder folder;
    test::TemporaryFolder presets;
    juce::File file = folder.get().getChildFile ("hub.json");
    test::ScopedEnvironment hubOn { "MORLEX_NO_HUB", std::nullopt };
    test::ScopedEnvironment hubFile { "MORLEX_HUB_FILE", file.getFullPathName() };
    test::ScopedEnvironment hubDir { "MORLEX_HUB_DIR", std::nullopt };
    test::ScopedEnvironment presetDir { "MORLEX_RACK_PRESET_DIR", presets.get().getFullPathName() };
    std::unique_ptr<juce::AudioPluginInstance> rack;
    test::Discovery hub;

    // Call this once, before line() or exchange(), which need the token and port it reads. A file
    // that has to be there when the rack loads goes into the presets folder first. False means no
    // rack, no discovery file within two seconds, or no port in it.
    bool start()
    {
        rack = hosting.load();
        if (rack == nullptr || ! test::pumpUntil ([&] { return file.existsAsFile(); }, 2000))
            return false;
        hub = test::Discovery::read (file);
        return hub.port > 0;
    }

    /** A request line of the hub's token, with the id and the arguments as their JSON bytes. */
    std::string line (const std::string& id, const std::string& tool, const std::string& args = "{}") const
    {
        // The parts are joined without escaping, so broken bytes and oversized numbers reach the
        // hub exactly as written. A text id must therefore bring its own quotes.
        return "{\"id\": " + id + ", \"token\": \"" + hub.token.toStdString() + "\", \"tool\": \"" + tool + "\", \"args\": " + args + "}";
    }

    /** Each line sent as its bytes on one connection, and each reply parsed by a strict parser
        (a reply it refuses fails the test and reads as null). */
    std::vector<nlohmann::json> exchange (const std::vector<std::string>& lines) const
    {
        const auto replies = test::whilePumping ([&]
        {
            test::HubClient client (hub.port, hub.token);
            std::vector<std::string> got;
            // Waits for each reply before the next line goes out, so replies[i] answers lines[i]
            // and a call sees the effect of those before it.
            for (const auto& sent : lines)
            {
                client.sendRaw (sent + "\n");
                got.push_back (client.readLine().value_or ("(no reply)").toStdString());
            }
            return got;
        });
        std::vector<nlohmann::json> parsed;
        for (size_t i = 0; i < replies.size(); ++i)
        {
            SCOPED_TRACE (lines[i]);
            nlohmann::json reply;
            EXPECT_NO_THROW (reply = nlohmann::json::parse (replies[i])) << replies[i];
            // A refused reply is added too, as null, which keeps the indices in step with the
            // lines.
            parsed.push_back (reply);
        }
        return parsed;
    }

    /** The names of the folder's entries as the file system holds them. */
    std::vector<std::string> fileNames() const
    {
        // Read with readdir so that a name that is not UTF-8 comes back byte for byte. Entries of
        // any kind count, and a folder that cannot be opened gives an empty list.
        std::vector<std::string> names;
        if (auto* entries = ::opendir (presets.get().getFullPathName().toRawUTF8()))
        {
            while (const auto* entry = ::readdir (entries))
                if (std::string (entry->d_name) != "." && std::string (entry->d_name) != "..")
                    names.push_back (entry->d_name);
            ::closedir (entries);
        }
        return names;
    }
};

// Adds the quotes and nothing else; escapes and broken bytes inside stay as the caller wrote them.
std::string quoted (const std::string& bytes) { return "\"" + bytes + "\""; }
} // namespace

TEST (HostedHub, TextAndNumbersAreReadStrictlyAndNoReplyOrFileNameCarriesWhatIsNoCharacter)
{
    PresetHub scene;
    const std::string r = "\xef\xbf\xbd"; // U+FFFD
    // A file an earlier version saved under a name with a raw surrogate: its name is no UTF-8.
    const auto legacy = scene.presets.get().getFullPathName().toStdString() + "/old\xed\xa0\x80.morlex.json";
    // The C call takes the path as bytes, so the broken name reaches the file system unchanged. If
    // the file cannot be made, the list check further down fails for want of it.
    if (auto* written = std::fopen (legacy.c_str(), "w"))
    {
        std::fputs (R"({"version": 1, "name": "old", "slots": []})", written);
        std::fclose (written);
    }
    ASSERT_TRUE (scene.start());

    struct Case
    {
        const char* name;
        std::string line;
        std::string error;  // "" when the call succeeds
        // "0" where the line could not be read as JSON: the whole line is refused, so the id in it
        // is lost as well.
        std::string id;     // the id the reply carries, as JSON
        std::string preset; // the name a save answers, when it saves
    };
    const auto save = [&] (const std::string& id, const std::string& name)
    {
        return scene.line (id, "save_rack_preset", "{\"name\": " + quoted (name) + "}");
    };
    // Every use of this must be refused, or the gain would end at -6. Modulo 2^64 both
    // 18446744073709551617 and -18446744073709551615 come to 1, the current revision, so a reader
    // that wrapped would let the edit through. 9223372036854775807 is 2^63 - 1 and still fits a
    // signed 64-bit number: it is read, found stale, and answered under its own id, 20.
    const auto gain = [&] (const std::string& revision)
    {
        return scene.line ("20", "chain_edit", "{\"output_gain_db\": -6, \"expect_revision\": " + revision + "}");
    };
    // Raw broken bytes are replaced one by one: ed a0 80 gives three U+FFFD and f4 90 80 80 gives
    // four. An escaped lone surrogate is a single unit and gives one. The escaped pair d83c dfb8
    // joins to U+1F3B8, which is f0 9f 8e b8 in UTF-8. The names are kept distinct so that each
    // save makes a file of its own.
    const Case cases[] = {
        { "log in", scene.line ("1", "hub.instances"), "", "1", "" },
        { "a raw surrogate", save ("2", "x\xed\xa0\x80"), "", "2", "x" + r + r + r },
        { "an escaped lone surrogate", save ("3", "y\\ud800"), "", "3", "y" + r },
        { "an escaped lone low surrogate", save ("4", "\\udfffy2"), "", "4", r + "y2" },
        { "an overlong slash", save ("5", "o\xe0\x80\xafk"), "", "5", "o" + r + r + r + "k" },
        { "beyond U+10FFFF", save ("6", "\xf4\x90\x80\x80z"), "", "6", r + r + r + r + "z" },
        { "an escaped pair", save ("7", "g\\ud83c\\udfb8"), "", "7", "g\xf0\x9f\x8e\xb8" },
        { "an escaped U+0000", save ("8", "n\\u0000l"), "", "8", "n" + r + "l" },
        { "U+0000 in the id", scene.line ("\"a\\u0000b\"", "hub.instances"), "", quoted ("a" + r + "b"), "" },
        { "a lone surrogate in the id", scene.line ("\"\\udc00\"", "hub.instances"), "", quoted (r), "" },
        { "an id of 2^64 + 1", scene.line ("18446744073709551617", "hub.instances"), "invalid JSON request", "0", "" },
        { "a revision of 2^64 + 1, which wrapped to the current 1", gain ("18446744073709551617"), "invalid JSON request", "0", "" },
        { "a revision of -(2^64 - 1)", gain ("-18446744073709551615"), "invalid JSON request", "0", "" },
        { "a slot of 2^64 + 1", scene.line ("21", "chain_edit", R"({"unload_slot": 18446744073709551617, "expect_revision": 1})"),
          "invalid JSON request", "0", "" },
        { "the largest revision is read, and stale", gain ("9223372036854775807"), "stale_revision", "20", "" },
        { "a minus without a number", scene.line ("22", "chain_edit", R"({"output_gain_db": -})"), "invalid JSON request", "0", "" },
    };

    std::vector<std::string> lines;
    for (const auto& c : cases)
        lines.push_back (c.line);
    // These three go out on the same connection after the cases, so they show the state all of
    // them left behind.
    lines.push_back (scene.line ("30", "list_rack_presets"));
    lines.push_back (scene.line ("31", "load_rack_preset", R"({"name": "none"})"));
    lines.push_back (scene.line ("32", "chain_state"));
    const auto replies = scene.exchange (lines);
    ASSERT_EQ (replies.size(), std::size (cases) + 3);

    // The file made by hand is expected under "old" with one U+FFFD, although its document says
    // plain "old".
    std::vector<std::string> saved { "old" + r };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        const auto& reply = replies[i];
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (reply.is_object());
        // Compared as JSON text, so a number and a string with the same digits would not match.
        EXPECT_EQ (reply["id"].dump(), c.id);
        EXPECT_EQ (reply["ok"].get<bool>(), c.error.empty()) << reply.dump();
        if (! c.error.empty())
        {
            // Only the beginning has to match, so a case can give just the start of a longer
            // message.
            EXPECT_EQ (reply["error"].get<std::string>().substr (0, c.error.size()), c.error);
        }
        if (! c.preset.empty())
        {
            EXPECT_EQ (reply["result"]["name"].get<std::string>(), c.preset);
            saved.push_back (c.preset);
        }
    }

    const auto& listed = replies[std::size (cases)];
    std::vector<std::string> names;
    for (const auto& entry : listed["result"]["presets"])
        names.push_back (entry["name"].get<std::string>());
    // Both lists are sorted because the order of the hub's list is not under test here.
    std::sort (saved.begin(), saved.end());
    std::sort (names.begin(), names.end());
    EXPECT_EQ (names, saved);
    EXPECT_EQ (replies[std::size (cases) + 1]["error"].get<std::string>().rfind ("rack preset not found: none (available: ", 0), 0u);
    const auto& chain = replies[std::size (cases) + 2]["result"];
    EXPECT_EQ (chain["output_gain_db"].get<double>(), 0.0) << "no refused call changed the rack";
    EXPECT_EQ (chain["revision"].get<int>(), 1);

    auto files = scene.fileNames();
    EXPECT_EQ (files.size(), saved.size());
    // Taking out the broken name must shorten the list by exactly one, which shows that the file
    // is still there under its own bytes. The names that remain come from the saves and must be
    // UTF-8.
    files.erase (std::remove (files.begin(), files.end(), "old\xed\xa0\x80.morlex.json"), files.end());
    EXPECT_EQ (files.size(), saved.size() - 1);
    for (const auto& name : files)
        EXPECT_TRUE (isUtf8Text (name.data(), name.size())) << "a file name that is not UTF-8: " << name;
}

TEST (HostedHub, TwoNamesNeverShareAPresetFileAndPresetsSavedEarlierStillListAndLoad)
{
    PresetHub scene;
    // A preset an earlier version saved under a name the file name leaves characters out of,
    // and a FIFO and a folder among the presets.
    ASSERT_TRUE (scene.presets.get().getChildFile ("Drums 2.morlex.json")
                     .replaceWithText (R"({"version": 1, "name": "Drums: #2", "output_gain_db": -4.0, "pan": 0.0, "slots": []})"));
    // Opening a FIFO to read blocks until someone writes to it, so a listing that opened this one
    // would hang and its reply would not come. The exact list at the end also shows that neither
    // the FIFO nor the folder is taken for a preset.
    ASSERT_EQ (::mkfifo (scene.presets.get().getChildFile ("pipe.morlex.json").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (scene.presets.get().getChildFile ("folder.morlex.json").createDirectory());
    ASSERT_TRUE (scene.start());

    // The file name is what is left of the preset name without the characters it cannot hold:
    // "a/b", "a:b" and "ab" all come to "ab.morlex.json". The message names the preset that
    // already holds the file.
    const auto clash = [] (const std::string& name, const std::string& file, const std::string& holder)
    {
        return "rack preset \"" + name + "\" would be saved as \"" + file + "\", which holds the rack preset \"" + holder
               + "\"; choose another name";
    };
    struct Case
    {
        const char* name;
        const char* tool;
        const char* args;
        std::string error; // "" when the call succeeds
    };
    // The cases build on each other. The first save takes ab.morlex.json, and the next three names
    // are refused for it, two of them despite overwrite. "A/B" differs only in case and counts as
    // the same preset, so it may replace "a/b". The Drums file is loaded before it is saved again,
    // so that the save writes back its own settings.
    const Case cases[] = {
        { "the first of the names", "save_rack_preset", R"({"name": "a/b"})", "" },
        { "a backslash", "save_rack_preset", R"({"name": "a\\b"})", clash ("a\\b", "ab.morlex.json", "a/b") },
        { "a colon, with overwrite", "save_rack_preset", R"({"name": "a:b", "overwrite": true})", clash ("a:b", "ab.morlex.json", "a/b") },
        { "the plain name, with overwrite", "save_rack_preset", R"({"name": "ab", "overwrite": true})", clash ("ab", "ab.morlex.json", "a/b") },
        { "the same name without overwrite", "save_rack_preset", R"({"name": "a/b"})",
          "rack preset \"a/b\" already exists; pass overwrite: true to replace it or choose another name" },
        { "the same name in capitals", "save_rack_preset", R"({"name": "A/B", "overwrite": true})", "" },
        { "another name of the earlier preset's file", "save_rack_preset", R"({"name": "Drums 2", "overwrite": true})",
          clash ("Drums 2", "Drums 2.morlex.json", "Drums: #2") },
        { "the earlier preset by its name", "load_rack_preset", R"({"name": "Drums: #2"})", "" },
        { "the earlier preset saved again", "save_rack_preset", R"({"name": "Drums: #2", "overwrite": true})", "" },
        { "the list", "list_rack_presets", "{}", "" },
        { "the first preset by its name", "load_rack_preset", R"({"name": "a/b"})", "" },
    };
    std::vector<std::string> lines;
    for (size_t i = 0; i < std::size (cases); ++i)
        lines.push_back (scene.line (std::to_string (i + 1), cases[i].tool, cases[i].args));
    const auto replies = scene.exchange (lines);
    ASSERT_EQ (replies.size(), std::size (cases));
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        SCOPED_TRACE (cases[i].name);
        ASSERT_TRUE (replies[i].is_object());
        EXPECT_EQ (replies[i]["ok"].get<bool>(), cases[i].error.empty()) << replies[i].dump();
        if (! cases[i].error.empty())
        {
            EXPECT_EQ (replies[i]["error"].get<std::string>(), cases[i].error);
        }
    }
    // The indices are places in the table: 5 is the save in capitals, 7 loads the Drums preset, 9
    // is the list and 10 loads "a/b".
    EXPECT_EQ (replies[5]["result"]["overwritten"], true);
    // The -4 dB comes from the file written by hand before the start, so the preset was really
    // read from it.
    EXPECT_EQ (replies[7]["result"]["chain"]["output_gain_db"].get<double>(), -4.0);
    // Two entries and no more: the refused saves left nothing behind, and "A/B" took the place of
    // "a/b". The load after it still finds that preset under its first spelling.
    EXPECT_EQ (replies[9]["result"]["presets"].dump(), R"([{"name":"A/B"},{"name":"Drums: #2"}])");
    EXPECT_EQ (replies[10]["result"]["name"], "a/b");
}
} // namespace morlex
