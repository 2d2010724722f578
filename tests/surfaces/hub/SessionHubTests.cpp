/*
 * Exercises SessionHub through real loopback connections and the discovery file it writes: start
 * and stop with its racks, routing of tool calls, refusals, limits, timeouts and the handling of
 * files and folders. Typically a HubScene gets one or more racks, and a HubClient connects with
 * the port and token found in the discovery file. The test body is the message thread, on which
 * the handlers run, so a wait for a handler's answer has to pump messages meanwhile. Tests that
 * need another place for the file override the scene's environment variables before they add the
 * first rack, since that is when the hub starts.
 */
#include "HubScene.h"
#include "platform/FileWriting.h"
#include "platform/ProcessIdentity.h"
#include "support/JucePrinters.h"
#include "support/LogCapture.h"
#include "support/MemberNames.h"
#include "support/OtherUserConnections.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morlex
{
namespace
{
juce::var parse (const juce::String& text) { return juce::JSON::parse (text); }

// Writes the value on one line in JUCE's own spacing. Passing both sides of a comparison through
// parse and line makes differences in spacing vanish.
juce::String line (const juce::var& value) { return juce::JSON::toString (value, true); }

/** A reply as a strict parser of another project's reads it: discarded when it is not valid
    JSON in valid UTF-8. */
nlohmann::json strictly (const juce::String& reply) { return nlohmann::json::parse (reply.toStdString(), nullptr, false); }

int modeOf (const juce::File& path)
{
    // Only the nine permission bits are returned, so a sticky bit would not show. A path that
    // cannot be read gives -1, which equals no expected mode.
    struct stat info {};
    return ::stat (path.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
}

/** The descriptors of this process that are TCP sockets on the given local port. */
std::vector<int> socketsOnPort (int port)
{
    std::vector<int> found;
    // Linux lists the open descriptors of a process here, each entry named by its number.
    for (const auto& entry : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles | juce::File::findDirectories, false))
    {
        const int fd = entry.getFileName().getIntValue();
        sockaddr_in address {};
        socklen_t length = sizeof (address);
        // getsockname fails for a descriptor that is not a socket or has been closed since the
        // listing, which filters those out. It gives the local end, so a client's socket in this
        // same process, which has the hub's port only as its remote end, is not counted.
        if (::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) == 0 && address.sin_family == AF_INET
            && ntohs (address.sin_port) == port)
            found.push_back (fd);
    }
    return found;
}

using test::memberNames;

// Builds one request line with the fixed id 7, which the expected replies repeat. The extra text
// goes in just before the closing brace, so it must begin with a comma.
std::string requestLine (const juce::String& token, const juce::String& tool, const juce::String& extra = {})
{
    return ("{\"id\":7,\"token\":\"" + token + "\",\"tool\":\"" + tool + "\"" + extra + "}\n").toStdString();
}

/** A request whose args hold the given number of nested arrays. */
std::string nestedRequest (const juce::String& token, int arrays)
{
    // The request's own brace counts as one open bracket: 63 arrays make 64 open at the deepest
    // point, and 64 arrays make 65.
    return requestLine (token, "hub.instances",
                        ",\"args\":" + juce::String::repeatedString ("[", arrays) + juce::String::repeatedString ("]", arrays));
}
} // namespace

TEST (SessionHub, TwoRacksShareOneListenerTheLastOneStopsItAndRemovesTheDiscoveryFile)
{
    test::HubScene scene;
    // A hub without racks has no listener, and its port reads as 0.
    EXPECT_EQ (scene.hub->port(), 0);
    const auto first = scene.add ("Rack");
    const auto second = scene.add ("Drums");
    EXPECT_TRUE (scene.hub->isRunning());
    for (const auto& id : { first, second })
    {
        EXPECT_EQ (id.length(), 32);
        EXPECT_TRUE (id.containsOnly ("0123456789abcdef"));
    }
    EXPECT_NE (first, second);

    // Explicit-file mode: port, token and pid, this user's alone, in a folder of this user's alone.
    const auto found = scene.discovery();
    EXPECT_EQ (memberNames (found.document), juce::StringArray ({ "port", "token", "pid" }));
    EXPECT_EQ (found.port, scene.hub->port());
    // With default settings the port comes from the range 41400 to 41499.
    EXPECT_GE (found.port, 41400);
    EXPECT_LE (found.port, 41499);
    EXPECT_EQ (found.token.length(), 64);
    EXPECT_TRUE (found.token.containsOnly ("0123456789abcdef"));
    EXPECT_EQ ((juce::int64) found.document["pid"], (juce::int64) currentProcessId());
    EXPECT_EQ (modeOf (scene.file), 0600);
    EXPECT_EQ (modeOf (scene.file.getParentDirectory()), 0700);

    // The first rack is still called "Rack", so this track name should become its listed name,
    // while the "rack" member keeps the rack's own.
    scene.hub->setInstanceTrack (first, "Vocals");
    auto client = scene.client();
    auto listed = client->request ("hub.instances");
    ASSERT_TRUE ((bool) listed["ok"]) << line (listed);
    const auto* racks = listed["result"]["instances"].getArray();
    ASSERT_NE (racks, nullptr);
    ASSERT_EQ (racks->size(), 2);
    EXPECT_EQ (memberNames ((*racks)[0]), juce::StringArray ({ "id", "name", "rack", "track", "sample_rate", "registered_at" }));
    // A rack still called "Rack" shows its track's name; a renamed one its own.
    EXPECT_EQ ((*racks)[0]["id"].toString(), first);
    EXPECT_EQ ((*racks)[0]["name"].toString(), "Vocals");
    EXPECT_EQ ((*racks)[0]["rack"].toString(), "Rack");
    // A null in the JSON parses to a void value, so these two checks expect null for a track and a
    // sample rate that were not set.
    EXPECT_TRUE ((*racks)[1]["track"].isVoid());
    EXPECT_TRUE ((*racks)[1]["sample_rate"].isVoid());
    EXPECT_EQ ((*racks)[1]["name"].toString(), "Drums");
    scene.hub->renameInstance (first, "Lead");
    listed = client->request ("hub.instances");
    EXPECT_EQ (listed["result"]["instances"][0]["name"].toString(), "Lead");
    EXPECT_EQ (listed["result"]["instances"][0]["rack"].toString(), "Lead");

    // The port is kept to show that the first rack's leaving does not restart the listener: the
    // same port and file must serve the rack that remains.
    const auto port = scene.hub->port();
    scene.remove (first);
    EXPECT_EQ (scene.hub->port(), port);
    EXPECT_TRUE (scene.file.existsAsFile());
    scene.remove (second);
    EXPECT_FALSE (scene.hub->isRunning());
    EXPECT_EQ (scene.hub->port(), 0);
    EXPECT_FALSE (scene.file.existsAsFile());
    // This connection was opened while the hub ran, and stopping the hub must end it too.
    EXPECT_TRUE (client->closesWithoutReply());
}

TEST (SessionHub, ToolCallsReachTheNamedRackOrTheOldestAndComeBackAsReplies)
{
    test::HubScene scene;
    const auto bass = scene.add ("Bass");
    const auto keys = scene.add ("Keys");
    // A rack whose tools cover the odd ways a handler can finish: an error that is not text, no
    // error at all, two answers, an exception, and success without a result.
    scene.add ("Answers", [] (const juce::String& tool, const juce::var&, std::function<void (const juce::var&)> done,
                              std::function<bool()>)
    {
        if (tool == "object")
            done (parse (R"({"ok": false, "error": {"code": 3, "why": ["stale"]}})"));
        else if (tool == "void")
            done (parse (R"({"ok": false})"));
        else if (tool == "number")
            done (parse (R"({"ok": false, "error": 2.5})"));
        else if (tool == "twice")
        {
            // Only the first answer may go out. A second line on the connection would be read as
            // the reply to the next request and upset the comparison below.
            done (test::toolResult (true, "first"));
            done (test::toolResult (true, "second"));
        }
        else if (tool == "throws")
            throw std::runtime_error ("the plug-in fell over");
        else if (tool == "throws int")
            throw 3;
        else
            done (parse (R"({"ok": true})"));
    });
    // The scene keeps ids in the order of adding, so index 2 is the third rack.
    const auto answers = scene.ids[2];

    // The requests wait for replies that handlers produce on the message thread, so they run
    // inside whilePumping; made directly here, they would block the thread that has to answer
    // them.
    const auto replies = test::whilePumping ([&]
    {
        auto client = scene.client();
        juce::StringArray got;
        got.add (line (client->request ("echo", parse (R"({"x": 1})"), keys)));
        got.add (line (client->request ("echo", parse (R"({"x": 2})"))));
        for (const auto* tool : { "object", "void", "number", "twice", "throws", "throws int", "plain" })
            got.add (line (client->request (tool, {}, answers)));
        // This id has the right form, 32 hexadecimal digits, but belongs to no rack, so the lookup
        // itself must fail.
        got.add (line (client->request ("echo", {}, juce::String::repeatedString ("0", 32))));
        return got;
    });

    // The client numbers its requests from 1. An error that is an object arrives as its JSON text
    // and the number 2.5 as "2.5", a missing error is replaced by a fixed message, and a missing
    // result becomes null.
    EXPECT_EQ (replies, juce::StringArray ({
                            R"({"id": 1, "ok": true, "result": {"rack": "Keys", "args": {"x": 1}}})",
                            R"({"id": 2, "ok": true, "result": {"rack": "Bass", "args": {"x": 2}}})",
                            R"({"id": 3, "ok": false, "error": "{\"code\": 3, \"why\": [\"stale\"]}"})",
                            R"({"id": 4, "ok": false, "error": "handler returned invalid error"})",
                            R"({"id": 5, "ok": false, "error": "2.5"})",
                            R"({"id": 6, "ok": true, "result": "first"})",
                            R"({"id": 7, "ok": false, "error": "tool threw: the plug-in fell over"})",
                            R"({"id": 8, "ok": false, "error": "tool threw an unknown exception"})",
                            R"({"id": 9, "ok": true, "result": null})",
                            R"({"id": 10, "ok": false, "error": "unknown instance"})",
                        }));

    // Without an instance the oldest rack answers; once it has gone, the next oldest.
    scene.remove (bass);
    // A new client starts again at id 1. The request names no instance, and with Bass gone Keys is
    // the oldest rack left.
    const auto next = test::whilePumping ([&] { return line (scene.client()->request ("echo")); });
    EXPECT_EQ (next, R"({"id": 1, "ok": true, "result": {"rack": "Keys", "args": null}})");
}

TEST (SessionHub, EveryRefusalEndsOnlyItsOwnConnectionAndAGoodClientIsServedAfterIt)
{
    SessionHub::Settings settings;
    // Short enough that the rows which send no complete request are closed well within the 3000 ms
    // they are given.
    settings.loginMs = 400;
    // No separate login limit is set in this test, and this one also bounds the first request, as
    // the text of the refusal shows.
    settings.maxLineBytes = 4096;
    test::HubScene scene (settings);
    scene.add ("Rack");
    const auto token = scene.discovery().token;
    // As long as a real token, so that it cannot be refused for its length alone.
    const auto wrongToken = juce::String::repeatedString ("0", 64);

    // A good client that logged in before the refusals keeps its connection through them.
    auto early = scene.client();
    ASSERT_TRUE ((bool) early->request ("hub.instances")["ok"]);

    // A line that yields no request object is answered with id 0. A line refused for its length or
    // depth gets a null id instead, and any other refusal repeats the id that was sent, or 0 if
    // there was none.
    const juce::String invalid = R"({"id":0,"ok":false,"error":"invalid JSON request"})";
    const juce::String tooLong = R"({"id":null,"ok":false,"error":"first request longer than 4096 bytes"})";
    struct Refusal
    {
        const char* name;
        std::string sent;
        juce::String reply; // empty: the hub closes without a reply
        bool staysOpen;
    };
    // Each row is sent on a connection of its own. The bracket row opens 64 arrays inside the
    // request's brace, 65 in total and one over the limit; the length row sends 4097 bytes before
    // its line feed. The last two rows carry the right token, so they fail as calls and not as
    // logins, and their connections stay open.
    const Refusal refusals[] = {
        { "not JSON", "hello\n", invalid, false },
        { "broken JSON", "{\"token\": \n", invalid, false },
        { "an array", "[1, 2]\n", invalid, false },
        { "a text", "\"hub.instances\"\n", invalid, false },
        { "a number", "42\n", invalid, false },
        { "broken UTF-8", "{\"token\": \"" + std::string (60, '\x83') + "\"}\n", R"({"id":0,"ok":false,"error":"bad token"})", false },
        { "no token", "{\"id\":5,\"tool\":\"hub.instances\"}\n", R"({"id":5,"ok":false,"error":"bad token"})", false },
        { "a wrong token", requestLine (wrongToken, "hub.instances"), R"({"id":7,"ok":false,"error":"bad token"})", false },
        { "the token in another case", requestLine (token.toUpperCase(), "hub.instances"),
          R"({"id":7,"ok":false,"error":"bad token"})", false },
        { "65 brackets open", nestedRequest (token, 64), R"({"id":null,"ok":false,"error":"request too deeply nested"})", false },
        { "a line one byte too long", std::string (4097, 'x') + "\n", tooLong, false },
        { "a line without end", std::string (10000, 'x'), tooLong, false },
        { "nothing within the login time", "", {}, false },
        { "half a request within the login time", "{\"token\":", {}, false },
        { "an unknown tool", requestLine (token, "nope"), R"({"id":7,"ok":false,"error":"unknown tool: nope"})", true },
        { "an unknown instance", requestLine (token, "echo", ",\"instance\":\"" + wrongToken.substring (0, 32) + "\""),
          R"({"id":7,"ok":false,"error":"unknown instance"})", true },
    };

    for (const auto& row : refusals)
    {
        SCOPED_TRACE (row.name);
        auto bad = scene.client();
        ASSERT_TRUE (bad->connected());
        test::whilePumping ([&]
        {
            bad->sendRaw (row.sent);
            if (row.reply.isEmpty())
            {
                // Checks in here use EXPECT, because a failing ASSERT returns without a value and
                // this lambda returns an int.
                EXPECT_TRUE (bad->closesWithoutReply (3000));
                return 0;
            }
            const auto answer = bad->readLine (3000);
            EXPECT_FALSE (strictly (answer.value_or ("(closed)")).is_discarded()) << answer.value_or ("(closed)");
            EXPECT_EQ (line (parse (answer.value_or ("(closed)"))), line (parse (row.reply)));
            if (row.staysOpen)
                EXPECT_TRUE ((bool) bad->request ("hub.instances")["ok"]);
            else
                EXPECT_TRUE (bad->closesWithoutReply (3000));
            return 0;
        });

        // A fresh login and the older connection are both tried after each row, so a refusal that
        // harms other clients is reported under the name of the row that caused it.
        EXPECT_TRUE ((bool) scene.client()->request ("hub.instances")["ok"]);
        EXPECT_TRUE ((bool) early->request ("hub.instances")["ok"]);
    }

    // A client that logged in may stay idle past the login time, and a wrong token later is
    // answered without closing its connection.
    test::pumpMessages (600);
    // The 600 ms just pumped exceed the login time of 400 ms, so a connection still held to that
    // time would be gone by now.
    early->sendRaw (requestLine (wrongToken, "hub.instances"));
    EXPECT_EQ (early->readLine().value_or ("(closed)"), R"({"id": 7, "ok": false, "error": "bad token"})");
    EXPECT_TRUE ((bool) early->request ("hub.instances")["ok"]);
}

TEST (SessionHub, NestingAndLineLengthAreCountedAsTheProtocolSays)
{
    SessionHub::Settings settings;
    settings.maxLineBytes = 4096;
    test::HubScene scene (settings);
    scene.add ("Rack");
    const auto token = scene.discovery().token;

    struct Case
    {
        const char* name;
        std::string sent;
        juce::String reply;
    };
    // The first row is the deepest request allowed, 63 arrays inside one brace. In the second, the
    // 160 brackets in a double-quoted text and those in a single-quoted one with an escaped quote
    // must not count. The third is 4096 spaces, where the line feed is not part of the length: it
    // passes the length check and is refused only as JSON, with id 0 and not null.
    const Case cases[] = {
        { "64 brackets open", nestedRequest (token, 63), R"({"id": 7, "ok": true, "result": {"instances": [)" },
        { "brackets inside texts", requestLine (token, "hub.instances", ",\"x\":\"" + juce::String::repeatedString ("[{", 80) + "\",\"y\":'[[[[\\'['"),
          R"({"id": 7, "ok": true, "result": {"instances": [)" },
        { "a line of exactly the limit", std::string (4096, ' ') + "\n", R"({"id": 0, "ok": false, "error": "invalid JSON request"})" },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        auto client = scene.client();
        client->sendRaw (row.sent);
        const auto answer = client->readLine (3000).value_or ("(closed)");
        // Only the start is compared, since the list of racks that follows holds an id that is not
        // known beforehand.
        EXPECT_TRUE (line (parse (answer)).startsWith (row.reply)) << answer;
    }
}

TEST (SessionHub, ConnectionsThatNeverLogInCannotKeepALoggedInClientOut)
{
    SessionHub::Settings settings;
    // Two places for logged-in clients and three for those still waiting to log in are counted
    // apart; the 20 silent connections below go far beyond both.
    settings.maxClients = 2;
    settings.maxWaitingClients = 3;
    settings.loginMs = 1000;
    test::HubScene scene (settings);
    scene.add ("Rack");

    // A flood of silent connections, well past every limit, that has had half its login time.
    std::vector<std::unique_ptr<test::HubClient>> flood;
    for (int i = 0; i < 20; ++i)
        flood.push_back (scene.client());
    // After 600 ms the waiting connections are past half of their 1000 ms login time, from which
    // point they may be pushed out for a newcomer.
    test::pumpMessages (600);

    auto first = scene.client();
    EXPECT_TRUE ((bool) first->request ("hub.instances")["ok"]);
    auto second = scene.client();
    EXPECT_TRUE ((bool) second->request ("hub.instances")["ok"]);

    // The slots of logged-in clients are full: the next one is told so and closed; the first two go on.
    auto third = scene.client();
    // This client has sent nothing: with both logged-in places taken, the refusal comes on
    // connecting and not in answer to a login.
    EXPECT_EQ (third->readLine (3000).value_or ("(closed)"), R"({"id":0,"ok":false,"error":"too many connections"})");
    EXPECT_TRUE (third->closesWithoutReply (3000));
    EXPECT_TRUE ((bool) first->request ("hub.instances")["ok"]);

    // A slot that frees up is taken by the next client that logs in.
    first.reset();
    // The hub may need a moment to notice that the first client has gone, so each attempt uses a
    // new connection until one is served.
    EXPECT_TRUE (test::pumpUntil ([&]
    {
        auto next = scene.client();
        return (bool) next->request ("hub.instances", {}, {}, 2000)["ok"];
    }, 5000));
}

TEST (SessionHub, AFloodOfConnectionsCannotPushOutAClientBeforeHalfItsLoginTimeIsGone)
{
    SessionHub::Settings settings;
    settings.maxWaitingClients = 3;
    // Half of this is 2000 ms. The early client must log in before it is that old, or its place
    // may rightly go to another.
    settings.loginMs = 4000;
    test::HubScene scene (settings);
    scene.add ("Rack");

    // A client connects and takes its time; another local user then floods the hub.
    auto early = scene.client();
    ASSERT_TRUE (early->connected());
    test::pumpMessages (50);
    std::vector<std::unique_ptr<test::HubClient>> flood;
    for (int i = 0; i < 20; ++i)
        flood.push_back (scene.client());
    int turnedAway = 0;
    // A connection that was turned away has its reply at once, while one that waits costs the full
    // 200 ms. With the early client holding one of three places, two of the flood can wait, which
    // adds about 400 ms and leaves the early client well below 2000 ms.
    for (auto& client : flood)
        turnedAway += client->readLine (200).value_or ("") == R"({"id":0,"ok":false,"error":"too many connections"})" ? 1 : 0;
    // At least 17 of the 20 must be refused, as no more than three connections may wait at a time.
    EXPECT_GE (turnedAway, 20 - settings.maxWaitingClients);

    EXPECT_TRUE ((bool) early->request ("hub.instances")["ok"]) << "the early client still had its place";
}

TEST (SessionHub, ALineBeforeLoginIsHeldToTheLengthOfALoginRequestAndALongerOneIsToldSo)
{
    SessionHub::Settings settings;
    // The two limits are set far apart so that each case shows which of them was applied: 1 KiB
    // before login and 200 KiB after it.
    settings.maxLoginLineBytes = 1024;
    settings.maxLineBytes = 200 * 1024;
    test::HubScene scene (settings);
    scene.add ("Rack");
    const auto token = scene.discovery().token;
    // Checks the default settings, not this scene's: a connection that has not logged in may send
    // at most 16 KiB.
    EXPECT_LE (SessionHub::Settings().maxLoginLineBytes, (std::size_t) 16384);

    /** A request for the hub's list whose line is exactly the given length before its line feed. */
    const auto paddedRequest = [&token] (std::size_t bytes)
    {
        const auto bare = requestLine (token, "hub.instances", ",\"pad\":\"\"");
        // The bare line's size includes its line feed, hence the + 1. With a 64-digit token the
        // bare line has 116 bytes, so a length of 1024 needs 1024 + 1 - 116 = 909 letters of
        // padding: 115 + 909 = 1024. The length asked for must be at least 115, or the unsigned
        // subtraction wraps.
        return requestLine (token, "hub.instances",
                            ",\"pad\":\"" + juce::String::repeatedString ("p", (int) (bytes + 1 - bare.size())) + "\"");
    };
    const std::string tooLong = "first request longer than 1024 bytes";
    struct Case
    {
        const char* name;
        bool loggedIn;
        std::string sent;
        std::optional<std::string> error; // nullopt: answered ok; empty: closed without a reply
    };
    // The second row has no line feed, so the hub must refuse it once the limit is passed, without
    // waiting for the line to end. The 100 KiB request appears twice, refused as a first request
    // and accepted after login. Past the larger limit a logged-in connection is closed without any
    // reply.
    const Case cases[] = {
        { "a login request of the limit", false, paddedRequest (1024), std::nullopt },
        { "a line one byte longer before login", false, std::string (1025, 'x'), tooLong },
        { "a large call as the first request", false, paddedRequest (100 * 1024), tooLong },
        { "a request of 100 KiB after login", true, paddedRequest (100 * 1024), std::nullopt },
        { "a line one byte over the limit after login", true, std::string (200 * 1024 + 1, 'x') + "\n", "" },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        auto client = scene.client();
        if (row.loggedIn)
        {
            // One accepted request logs the connection in, and from then on the larger limit
            // applies to it.
            ASSERT_TRUE ((bool) client->request ("hub.instances")["ok"]);
        }
        const bool sent = client->sendRaw (row.sent);
        if (row.error.has_value() && row.error->empty())
        {
            // Whether the whole line went out is not checked in this row, because the hub may
            // close the connection while the client is still sending.
            EXPECT_TRUE (client->closesWithoutReply (3000));
            continue;
        }
        // The whole line goes out even where the hub stops reading it: it reads the rest and
        // drops it, so that its reply is not lost in a reset.
        EXPECT_TRUE (sent);
        const auto answer = client->readLine (3000).value_or ("(closed)");
        const auto reply = strictly (answer);
        ASSERT_TRUE (reply.is_object()) << answer;
        if (! row.error.has_value())
        {
            EXPECT_EQ (reply.value ("ok", false), true) << answer;
            continue;
        }
        // Both sides are parsed values, so spacing and the order of members do not matter, but an
        // extra or missing member does.
        EXPECT_EQ (reply, nlohmann::json::parse (R"({"id":null,"ok":false,"error":")" + *row.error + "\"}")) << answer;
        EXPECT_TRUE (client->closesWithoutReply (3000));
    }
}

TEST (SessionHub, ConnectionsOfAnotherUserAreClosedAtOnceAndCannotKeepTheUsersClientOut)
{
    // The hub as it ships: eight places for connections that have not logged in, five seconds
    // to log in. Another user holds eight connections, each closed after two seconds and
    // opened again at once, so that none is ever old enough to be pushed out.
    test::HubScene scene;
    scene.add ("Rack");
    const auto found = scene.discovery();
    test::OtherUserConnections other ({ found.port, 8, 2000, 6000 });
    // Connecting as another user takes root's rights, so without them the test is skipped and not
    // failed.
    if (! other.started())
        GTEST_SKIP() << "this test must run as root to connect as another user (nobody, 65534)";
    // Gives the other user time to take its connections before the first login is tried.
    test::pumpMessages (300);

    int attempts = 0, served = 0;
    juce::String refusal;
    const auto until = juce::Time::getMillisecondCounter() + 5000;
    while (juce::Time::getMillisecondCounter() < until)
    {
        test::HubClient client (found.port, found.token);
        ++attempts;
        // The line is sent and read by hand, so that a failed send, a closed connection and a
        // refusal can be told apart in the failure message.
        const auto answer = client.sendLine (R"({"id":1,"token":")" + found.token + R"(","tool":"hub.instances"})")
                                ? client.readLine (3000).value_or ("(closed)")
                                : juce::String ("(not sent)");
        const auto reply = strictly (answer);
        if (reply.is_object() && reply.value ("ok", false))
            ++served;
        else
            refusal = answer;
        test::pumpMessages (100);
    }
    // Asks for at least 80 percent in whole numbers, without a division: 40 served of 50 gives
    // 4000 against 4000 and just passes.
    EXPECT_GE (served * 100, attempts * 80) << served << " of " << attempts << " logins served; a refusal: " << refusal;

    const auto tally = other.finish (5000);
    ASSERT_TRUE (tally.has_value());
    // Eight connections, each opened at least twice, make 16. Fewer would mean that the other user
    // did not keep up its load and the share above proved little.
    EXPECT_GE (tally->opened, 16) << "every connection was opened again after two seconds";
    EXPECT_EQ (tally->closedAtOnce, tally->opened) << "the hub ends every connection of another user at once";
}

TEST (SessionHub, AReplyReachesAClientThatEndedItsSendingAndAClientThatResetIsNoLongerWanted)
{
    // Declared before the scene, so that they outlive the hub whose handler writes to them by
    // reference.
    std::function<void (const juce::var&)> pendingDone;
    std::function<bool()> pendingWanted;
    test::HubScene scene;
    scene.add ("Rack", [&] (const juce::String&, const juce::var&, std::function<void (const juce::var&)> done,
                            std::function<bool()> stillWanted)
    {
        // The handler keeps both functions and returns without answering, which leaves the call
        // open until the test decides to finish it.
        pendingDone = std::move (done);
        pendingWanted = std::move (stillWanted);
    });

    // The client sends its last request and ends its sending while the tool still runs.
    auto polite = scene.client();
    // Sending and reading happen on another thread, because this one has to pump messages for the
    // handler to run.
    auto answer = std::async (std::launch::async, [&]
    {
        polite->sendRaw (requestLine (scene.discovery().token, "slow"));
        polite->halfClose();
        return polite->readLine (10000);
    });
    ASSERT_TRUE (test::pumpUntil ([&] { return pendingDone != nullptr; }, 5000));
    // Leaves the hub time to see that the client has ended its sending. That alone must not count
    // as the client being gone, since it can still read the reply.
    test::pumpMessages (400);
    EXPECT_TRUE (pendingWanted());
    pendingDone (test::toolResult (true, "late but here"));
    EXPECT_EQ (answer.get().value_or ("(closed)"), R"({"id": 7, "ok": true, "result": "late but here"})");
    // Cleared so that the next wait sees the second call arrive and is not satisfied by the
    // function left over from the first.
    pendingDone = nullptr;

    // A client whose connection is reset while its tool runs: the hub stops waiting.
    auto gone = scene.client();
    gone->sendRaw (requestLine (scene.discovery().token, "slow"));
    ASSERT_TRUE (test::pumpUntil ([&] { return pendingDone != nullptr; }, 5000));
    EXPECT_TRUE (pendingWanted());
    gone->abort();
    // Unlike the half-closed connection above, a reset one can take no reply, so stillWanted has
    // to turn false while the tool is still running.
    EXPECT_TRUE (test::pumpUntil ([&] { return ! pendingWanted(); }, 5000));
    // Answering a client that has gone must be harmless; the request below shows that the hub
    // still serves others.
    pendingDone (test::toolResult (true, "nobody reads this"));
    EXPECT_TRUE ((bool) scene.client()->request ("hub.instances")["ok"]);
}

TEST (SessionHub, AToolThatNeverAnswersTimesOutAndItsLateAnswerIsIgnored)
{
    SessionHub::Settings settings;
    // Kept short, since the test has to sit through the whole timeout once.
    settings.toolTimeoutMs = 300;
    std::function<void (const juce::var&)> kept;
    std::function<bool()> wanted;
    test::HubScene scene (settings);
    scene.add ("Rack", [&] (const juce::String&, const juce::var&, std::function<void (const juce::var&)> done,
                            std::function<bool()> stillWanted)
    {
        kept = std::move (done);
        wanted = std::move (stillWanted);
    });

    auto client = scene.client();
    const auto reply = test::whilePumping ([&] { return line (client->request ("hang")); });
    EXPECT_EQ (reply, R"({"id": 1, "ok": false, "error": "tool timed out"})");
    ASSERT_TRUE (kept != nullptr);
    // Once the timeout has been reported, a tool that asks is told that its result is no longer
    // wanted and can stop working.
    EXPECT_FALSE (wanted());
    // If this late answer were sent, it would be the next line on the connection and be read in
    // place of the reply with id 2 that is expected below.
    kept (test::toolResult (true, "too late"));
    const auto after = test::whilePumping ([&] { return line (client->request ("hub.instances")); });
    EXPECT_TRUE (after.startsWith (R"({"id": 2, "ok": true)"));
}

TEST (SessionHub, AJobForARackThatLeftOnAnotherThreadNeverReachesItsHandler)
{
    test::HubScene scene;
    // A second rack keeps the hub running once the other has left, so the client gets a reply and
    // not a closed connection.
    scene.add ("Keeper");
    // The expected count is zero: the handler must not run for a job that was already queued when
    // its rack left.
    std::atomic<int> calls { 0 };
    const auto leaving = scene.add ("Leaving", [&] (const juce::String&, const juce::var&,
                                                     std::function<void (const juce::var&)> done, std::function<bool()>)
    {
        ++calls;
        done (test::toolResult (true, juce::var()));
    });

    // The request is queued for the message thread, then the rack leaves from another thread
    // before the message thread gets to it.
    auto client = scene.client();
    auto reply = std::async (std::launch::async, [&] { return line (client->request ("echo", {}, leaving)); });
    // A sleep and not a pump: the request gets time to reach the hub, but the message thread does
    // not yet take the job.
    juce::Thread::sleep (300);
    // Taken off the scene's list by hand, because scene.remove would unregister the rack on this
    // thread and not on another.
    scene.ids.removeString (leaving);
    std::thread ([&] { scene.hub->unregisterInstance (leaving); }).join();
    // Waiting zero seconds only asks whether the reply is there. A blocking wait would stop the
    // message thread, which still has to take the queued job and refuse it.
    EXPECT_TRUE (test::pumpUntil ([&] { return reply.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }, 5000));
    EXPECT_EQ (reply.get(), R"({"id": 1, "ok": false, "error": "unknown instance"})");
    EXPECT_EQ (calls.load(), 0);
}

TEST (SessionHub, CallsQueuedBehindAToolThatRunsTheMessageLoopAreServedFromInsideIt)
{
    // A capture keeps the message loop going while it renders: a call queued behind it must be
    // served meanwhile, not after it, or a tool that waits for another call would wait in vain.
    test::HubScene scene;
    // A plain bool is enough, since both calls run on the message thread, the second nested inside
    // the first.
    bool marked = false;
    scene.add ("Rack", [&marked] (const juce::String& tool, const juce::var&, std::function<void (const juce::var&)> done,
                                  std::function<bool()>)
    {
        if (tool == "mark")
        {
            marked = true;
            return done (test::toolResult (true, "marked"));
        }
        // The limit lets a hub that does not serve nested calls fail the test with a clear reply
        // and not loop forever.
        const auto until = juce::Time::getMillisecondCounter() + 5000;
        while (! marked && juce::Time::getMillisecondCounter() < until)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        done (test::toolResult (true, marked ? "served meanwhile" : "not served meanwhile"));
    });

    // Both calls are queued, the looping one first, while the message thread serves nothing.
    const auto token = scene.discovery().token;
    auto looping = scene.client();
    auto marking = scene.client();
    ASSERT_TRUE (looping->sendRaw (requestLine (token, "loop")));
    // Sleeping lets the looping call reach the queue first without running it. In the other order
    // "mark" would be finished before the loop began, and nothing would be tested.
    juce::Thread::sleep (200);
    ASSERT_TRUE (marking->sendRaw (requestLine (token, "mark")));
    juce::Thread::sleep (200);

    const auto replies = test::whilePumping ([&]
    {
        // The "mark" call is answered first, but its reply waits in its own connection until it is
        // read, so the order of reading does not matter.
        const auto first = looping->readLine (10000).value_or ("(none)");
        return juce::StringArray { first, marking->readLine (10000).value_or ("(none)") };
    });
    EXPECT_EQ (replies, juce::StringArray ({ R"({"id": 7, "ok": true, "result": "served meanwhile"})",
                                             R"({"id": 7, "ok": true, "result": "marked"})" }));
}

TEST (SessionHub, TheLastRackLeavingOnAnotherThreadStopsTheHubOnTheMessageThreadUnlessAnotherCame)
{
    test::HubScene scene;
    const auto only = scene.add ("Only");
    // Emptied because the rack is unregistered by hand on the next line; the scene's destructor
    // would otherwise unregister it again.
    scene.ids.clear();
    std::thread ([&] { scene.hub->unregisterInstance (only); }).join();
    // The stop is posted to the message thread, which has not pumped since, so the hub must still
    // be running at this point.
    EXPECT_TRUE (scene.hub->isRunning());
    EXPECT_TRUE (test::pumpUntil ([&] { return ! scene.hub->isRunning(); }, 3000));
    EXPECT_FALSE (scene.file.existsAsFile());

    // A rack that registers before the posted stop runs keeps the hub.
    const auto first = scene.add ("First");
    std::thread ([&] { scene.hub->unregisterInstance (first); }).join();
    scene.ids.removeString (first);
    scene.add ("Second");
    // The stop posted when "First" left runs during this pumping and has to find "Second"
    // registered, or it would end a hub that is in use.
    test::pumpMessages (300);
    EXPECT_TRUE (scene.hub->isRunning());
    EXPECT_TRUE (scene.file.existsAsFile());
}

TEST (SessionHub, TheFolderOfDiscoveryFilesIsPrivateAndLosesTheFilesOfProcessesThatEnded)
{
    const test::TemporaryFolder root;
    const auto folder = root.get().getChildFile ("hubs");
    ASSERT_TRUE (createPrivateFolder (folder));

    // The parent is another process that is still running, which makes it a handy example of a
    // living owner of a discovery file.
    const auto parent = (juce::int32) ::getppid();
    const auto parentStart = processStartTime (parent);
    struct Stale
    {
        juce::String name;
        juce::String text;
        bool kept;
    };
    // The first pid is higher than Linux hands out, so its process cannot exist. The second file
    // is kept because the pid in its name is alive with the same start time; the different pid in
    // its text does not count. The last two do not follow the naming pattern and must be left
    // alone.
    const Stale files[] = {
        { "hub-99999999.json", R"({"pid": 99999999})", false },
        { "hub-" + juce::String (parent) + ".json", R"({"pid": 1, "process_start": )" + juce::String ((juce::int64) parentStart) + "}", true },
        { "hub-notapid.json", "{}", true },
        { "other-99999999.json", "{}", true },
    };
    for (const auto& file : files)
        folder.getChildFile (file.name).replaceWithText (file.text);
    // A file under this process's own pid can only be a dead predecessor's: it is replaced.
    folder.getChildFile ("hub-" + juce::String (currentProcessId()) + ".json").replaceWithText (R"({"port": 1, "token": "old"})");
    const auto reused = folder.getChildFile ("hub-" + juce::String (parent) + ".json");

    {
        test::HubScene scene;
        // The scene has set an explicit file. That must be taken away for the hub to use the
        // folder, where it names its file after its own pid.
        const test::ScopedEnvironment noFile ("MORLEX_HUB_FILE", std::nullopt);
        const test::ScopedEnvironment dir ("MORLEX_HUB_DIR", folder.getFullPathName());
        scene.add ("Rack");
        const auto own = folder.getChildFile ("hub-" + juce::String (currentProcessId()) + ".json");
        ASSERT_TRUE (own.existsAsFile());
        EXPECT_EQ (modeOf (own), 0600);
        const auto document = parse (own.loadFileAsString());
        // A file in the folder carries more than the three members of an explicit file. The
        // process's start time is among them, by which a later hub can tell a reused pid.
        EXPECT_EQ (memberNames (document),
                   juce::StringArray ({ "version", "port", "token", "pid", "process", "started_at", "process_start" }));
        EXPECT_EQ ((int) document["version"], 1);
        EXPECT_EQ ((int) document["port"], scene.hub->port());
        EXPECT_EQ (document["token"].toString().length(), 64);
        EXPECT_EQ (document["process"].toString(), juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFileName());
        // Accepts a date and time with milliseconds, followed by Z or an offset such as +02:00.
        EXPECT_TRUE (std::regex_match (document["started_at"].toString().toStdString(),
                                       std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")));

        // The old files are cleared when the hub starts, so the result can be checked as soon as
        // the rack is registered.
        for (const auto& file : files)
        {
            SCOPED_TRACE (file.name);
            EXPECT_EQ (folder.getChildFile (file.name).existsAsFile(), file.kept);
        }
        scene.remove (scene.ids[0]);
        EXPECT_FALSE (own.existsAsFile());
    }

    // The same pid with another start time is a process that came after the file's writer.
    reused.replaceWithText (R"({"pid": 1, "process_start": 1})");
    test::HubScene again;
    const test::ScopedEnvironment noFile ("MORLEX_HUB_FILE", std::nullopt);
    const test::ScopedEnvironment dir ("MORLEX_HUB_DIR", folder.getFullPathName());
    again.add ("Rack");
    EXPECT_FALSE (reused.existsAsFile());
}

namespace
{
/** Frees a reader stuck on the FIFO once the time is up by opening its other end, so that a
    test of a reader that waits there fails instead of hanging; says whether it had to. */
class FifoRescue final
{
public:
    FifoRescue (const juce::File& fifo, int afterMs) : path (fifo.getFullPathName().toStdString()), thread ([this, afterMs]
    {
        std::unique_lock<std::mutex> lock (mutex);
        // Gives true as soon as finish has set done, in which case no reader had to be freed.
        if (wake.wait_for (lock, std::chrono::milliseconds (afterMs), [this] { return done; }))
            return;
        while (! done)
        {
            // Without blocking, opening a FIFO for writing fails while nobody has it open for
            // reading. Success therefore proves that there is a reader, and closing this end again
            // gives it an end of file.
            const int fd = ::open (path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
            {
                needed = true;
                ::close (fd);
            }
            // Tries again every 20 ms until finish is called, since a reader may arrive late or
            // open the FIFO once more.
            wake.wait_for (lock, std::chrono::milliseconds (20), [this] { return done; });
        }
    })
    {
    }

    ~FifoRescue() { finish(); }

    /** Ends the watch; true when a reader had to be freed. */
    bool finish()
    {
        {
            // Set under the lock so that the thread cannot check it, miss the change and then
            // sleep through the notification.
            const std::lock_guard<std::mutex> lock (mutex);
            done = true;
        }
        wake.notify_all();
        // Makes a second call harmless: the destructor calls finish again after a test already
        // has.
        if (thread.joinable())
            thread.join();
        // Read without the lock, which is fine because the thread has ended by now.
        return needed;
    }

private:
    const std::string path;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool needed = false;
    // Declared last on purpose: members are set up in order of declaration, and the thread uses
    // the mutex, the condition and the flags as soon as it starts.
    std::thread thread;
};

bool makeFifo (const juce::File& file) { return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0; }
} // namespace

TEST (SessionHub, AFifoAmongTheDiscoveryFilesNeverHoldsTheHubsStartOrStop)
{
    {
        SCOPED_TRACE ("folder of discovery files");
        const test::TemporaryFolder root;
        const auto folder = root.get().getChildFile ("hubs");
        ASSERT_TRUE (createPrivateFolder (folder));
        juce::int32 deadPid = 999999;
        // Counts down from a high number to a pid that no process has at the moment.
        while (isProcessAlive (deadPid))
            --deadPid;
        const auto stale = folder.getChildFile ("hub-" + juce::String (deadPid) + ".json");
        // This name belongs to a living process, so the name alone does not settle whether the
        // file is stale. Checking it further must not mean waiting on a FIFO that has no writer.
        const auto living = folder.getChildFile ("hub-" + juce::String ((juce::int32) ::getppid()) + ".json");
        ASSERT_TRUE (makeFifo (stale));
        ASSERT_TRUE (makeFifo (living));

        test::HubScene scene;
        const test::ScopedEnvironment noFile ("MORLEX_HUB_FILE", std::nullopt);
        const test::ScopedEnvironment dir ("MORLEX_HUB_DIR", folder.getFullPathName());
        // Both watches start before the hub does, because a reader that blocks would hold this
        // very thread inside add.
        FifoRescue rescueStale (stale, 2000), rescueLiving (living, 2000);
        const auto id = scene.add ("Rack");
        // False means that the hub came through by itself. After a rescue the start would have
        // succeeded too, only late, so this is the check that shows a blocked read.
        EXPECT_FALSE (rescueStale.finish());
        EXPECT_FALSE (rescueLiving.finish());
        EXPECT_TRUE (scene.hub->isRunning());
        EXPECT_FALSE (stale.exists()) << "a dead process's name is pruned without being read";
        EXPECT_TRUE (living.exists());
        scene.remove (id);
    }
    {
        SCOPED_TRACE ("explicit file taken over by a FIFO");
        test::HubScene scene;
        const auto id = scene.add ("Rack");
        // mkfifo fails on a path that exists, so the hub's own file has to go first.
        ASSERT_TRUE (scene.file.deleteFile());
        ASSERT_TRUE (makeFifo (scene.file));
        FifoRescue rescue (scene.file, 2000);
        // Removing the last rack stops the hub on this thread. It must find out whether the file
        // is still its own without getting stuck on the FIFO.
        scene.remove (id);
        EXPECT_FALSE (rescue.finish());
        EXPECT_TRUE (scene.file.exists()) << "not this hub's file: it stays";
    }
}

TEST (SessionHub, AHubFolderThatOthersMayWriteInOrThatIsAnotherUsersIsRefusedWithALogLine)
{
    struct Case
    {
        const char* name;
        int mode;
        bool anotherOwner;
        bool starts;
    };
    // Others may be able to read the folder, but not write in it. The sticky bit does not help,
    // since others could still add files of their own.
    const Case cases[] = {
        { "the user's own", 0700, false, true },
        { "readable by all", 0755, false, true },
        { "writable by all", 0777, false, false },
        { "writable by the group", 0770, false, false },
        { "writable by all, sticky", 01777, false, false },
        { "another user's", 0700, true, false },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const test::TemporaryFolder root;
        const auto folder = root.get().getChildFile ("hubs");
        ASSERT_TRUE (folder.createDirectory());
        // Set in a step of its own, because the process's umask could take bits away from the mode
        // given at creation.
        ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), (mode_t) row.mode), 0);
        // Only root may give a folder away. Without that right, this row is passed over with a
        // note and the others still count.
        if (row.anotherOwner && ::chown (folder.getFullPathName().toRawUTF8(), 65534, 65534) != 0)
        {
            std::printf ("[ skipped  ] %s: only root can give the folder to another user\n", row.name);
            continue;
        }

        test::HubScene scene;
        const test::ScopedEnvironment noFile ("MORLEX_HUB_FILE", std::nullopt);
        const test::ScopedEnvironment dir ("MORLEX_HUB_DIR", folder.getFullPathName());
        const test::LogCapture log;
        const auto id = scene.add ("Rack");
        // A rack gets its id even when the hub refuses to start, so registering does not depend on
        // the folder.
        EXPECT_EQ (id.length(), 32);
        EXPECT_EQ (scene.hub->isRunning(), row.starts);
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles) == 1, row.starts);
        const auto refusal = "[SessionHub] not started: MORLEX_HUB_DIR names a folder that is not this user's own or that "
                             "others may write in: " + folder.getFullPathName();
        // Checked in both directions: the line must be there when the folder is refused and absent
        // when the hub starts.
        EXPECT_EQ (log.lines().contains (refusal), ! row.starts) << log.lines().joinIntoString ("\n");
        scene.remove (id);
    }
}

TEST (SessionHub, AnExplicitFileThatAnotherHubTookOverStaysWhenThisHubStops)
{
    test::HubScene scene;
    const auto id = scene.add ("Rack");
    const juce::String other = R"({"port": 41499, "token": "feed", "pid": 1})";
    // The content now names another port, token and pid, so the hub can tell on stopping that the
    // file is no longer its own and must leave it as it is.
    scene.file.replaceWithText (other);
    scene.remove (id);
    EXPECT_EQ (scene.file.loadFileAsString(), other);
}

TEST (SessionHub, AHubWithoutAValidPlaceForItsFileDoesNotStartAndSaysWhy)
{
    struct Case
    {
        const char* variable;
        const char* value;
        const char* logged;
    };
    // The first two values are relative paths. The third is absolute only on Windows, so here it
    // must be refused like the others.
    const Case cases[] = {
        { "MORLEX_HUB_DIR", "hubs", "[SessionHub] not started: MORLEX_HUB_DIR must be an absolute path" },
        { "MORLEX_HUB_FILE", "hub.json", "[SessionHub] not started: MORLEX_HUB_FILE must be an absolute path" },
        { "MORLEX_HUB_FILE", "C:\\hub.json", "[SessionHub] not started: MORLEX_HUB_FILE must be an absolute path" },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.value);
        test::HubScene scene;
        const test::ScopedEnvironment noFile ("MORLEX_HUB_FILE", std::nullopt);
        // Declared after noFile, so in the rows for MORLEX_HUB_FILE it replaces the removal. In
        // the folder row the file variable stays unset, and the folder setting is the one that
        // counts.
        const test::ScopedEnvironment setting (row.variable, juce::String (row.value));
        const test::LogCapture log;
        const auto id = scene.add ("Rack");
        // The rack still gets a normal id; only the hub's listener is missing.
        EXPECT_EQ (id.length(), 32);
        EXPECT_FALSE (scene.hub->isRunning());
        EXPECT_EQ (scene.hub->port(), 0);
        EXPECT_TRUE (log.lines().contains (row.logged)) << log.lines().joinIntoString ("\n");
    }
}

TEST (SessionHub, NoHubSocketOrFileReachesAChildProcessAndAVanishedClientCannotKillTheProcess)
{
    std::function<void (const juce::var&)> pending;
    test::HubScene scene;
    scene.add ("Rack", [&] (const juce::String&, const juce::var&, std::function<void (const juce::var&)> done,
                            std::function<bool()>) { pending = std::move (done); });
    auto client = scene.client();
    ASSERT_TRUE ((bool) client->request ("hub.instances")["ok"]);

    // The listener and the hub's side of the connection (the client's side is on another port).
    const auto sockets = socketsOnPort (scene.hub->port());
    // One for the listener and one for the logged-in connection; with fewer, the loop below would
    // check too little.
    EXPECT_GE (sockets.size(), 2u);
    for (const auto fd : sockets)
    {
        SCOPED_TRACE (fd);
        // With this flag the system closes the descriptor when a child process starts another
        // program, so the child cannot hold the port or the connection open.
        EXPECT_NE (::fcntl (fd, F_GETFD) & FD_CLOEXEC, 0);
    }

    // The client asks, ends its sending and goes away for good while the tool runs; the hub's
    // large reply then meets a closed connection part way through.
    client->sendRaw (requestLine (scene.discovery().token, "big"));
    ASSERT_TRUE (test::pumpUntil ([&] { return pending != nullptr; }, 5000));
    client->halfClose();
    client.reset();
    // Lets the hub receive the end of the connection before the tool answers.
    test::pumpMessages (100);
    // On POSIX systems, writing to a connection whose other end has gone raises SIGPIPE, which
    // ends the process by default. At 8 MiB the reply is too large to pass unnoticed into a
    // buffer, so the write has to meet the closed end.
    pending (test::toolResult (true, juce::String::repeatedString ("x", 8 * 1024 * 1024)));
    test::pumpMessages (300);
    // Reaching this line shows that the process survived, and the reply shows that the hub still
    // takes new clients.
    EXPECT_TRUE ((bool) scene.client()->request ("hub.instances")["ok"]);
}

TEST (SessionHub, WithEveryPortTakenNoHubRunsAndRacksStillGetTheirIds)
{
    SessionHub::Settings settings;
    settings.firstPort = 41400;
    // Both ends belong to the range, so three ports are tried, and the loop below occupies exactly
    // those.
    settings.lastPort = 41402;
    // The sockets are held until the test ends; letting go of one would free a port for the hub.
    std::vector<std::unique_ptr<LoopbackSocket>> taken;
    for (int port = settings.firstPort; port <= settings.lastPort; ++port)
        taken.push_back (LoopbackSocket::listenOn (port));

    test::HubScene scene (settings);
    const test::LogCapture log;
    EXPECT_EQ (scene.add ("Rack").length(), 32);
    EXPECT_FALSE (scene.hub->isRunning());
    EXPECT_FALSE (scene.file.existsAsFile());
    // Unlike a bad folder or file setting, a lack of free ports is passed over without a log line.
    EXPECT_TRUE (log.lines().isEmpty());
}
} // namespace morlex
