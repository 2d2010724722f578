/*
 * Checks what a page server promises on the wire by sending it raw HTTP and comparing status,
 * headers and body. A test registers a page, takes port and token from the registration, and
 * builds its addresses as a slash, the token and a slash, followed by a resource path or a bridge
 * path for calls and events. The registration owns the page: resetting it closes the page, and the
 * server stops with the last one. Native functions run on the message thread, so tests that wait
 * for an answer send from another thread. Later tests look at the process itself: inherited
 * descriptors, SIGPIPE and the share of connections one page may hold.
 */
#include "surfaces/webview/PageServer.h"

#include "LoopbackHttp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace morlex
{
namespace
{
// Copies the text without a terminating zero, so bodies can be compared with the exact string.
std::vector<std::byte> bytesOf (const std::string& text)
{
    const auto* begin = reinterpret_cast<const std::byte*> (text.data());
    return { begin, begin + text.size() };
}

/** A page of the tests' own: three resources, named so that each registration's answers can be told apart. */
PageOptions pageNamed (const std::string& name)
{
    // The name is in the title, the font and the script alike, so an answer from the wrong page
    // shows whichever resource was asked for. Here echo returns its whole argument list as an
    // array, not just the first argument.
    return PageOptions {}
        .withNativeIntegrationEnabled()
        .withNativeFunction ("echo", [] (const juce::Array<juce::var>& args, PageOptions::NativeFunctionCompletion done)
                             { done (juce::var (args)); })
        .withResourceProvider ([name] (const juce::String& path) -> std::optional<PageResource>
        {
            if (path == "/" || path == "/index.html")
                return PageResource { bytesOf ("<html><head><title>" + name + "</title></head><body>"
                                               "<script>var own = 1;</script></body></html>"),
                                      "text/html;charset=utf-8" };
            if (path == "/fonts/InstrumentSans.woff2")
                return PageResource { bytesOf ("wOF2" + name), "font/woff2" };
            if (path == "/js/page.js")
                return PageResource { bytesOf ("export const page = '" + name + "';"), "text/javascript;charset=utf-8" };
            // The server turns a path the provider does not know into a 404.
            return std::nullopt;
        });
}

// A failed registration is reported together with the server's own error text.
std::unique_ptr<PageServer::Registration> registered (PageOptions options)
{
    juce::String error;
    auto registration = PageServer::registerPage (std::move (options), error);
    EXPECT_NE (registration, nullptr) << error;
    return registration;
}

// Adds nothing by itself, neither Host nor Origin nor length, so a test can leave out or double
// any of them. Each header passed in must end with its own line break; the one added after them is
// the blank line that ends the head.
std::string withHeaders (const std::string& method, const std::string& target, const std::string& headers,
                         const std::string& body = {})
{
    return method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}
} // namespace

TEST (PageServer, ServesThePagesResourcesUnderItsTokenWithTheirTypesAndNoCrossOriginHeaders)
{
    const auto page = registered (pageNamed ("first"));
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";
    EXPECT_EQ (page->rootUrl().toStdString(), "http://127.0.0.1:" + std::to_string (port) + root);
    EXPECT_EQ (page->token().length(), 32);
    EXPECT_TRUE (page->token().containsOnly ("0123456789abcdef"));

    struct Row
    {
        std::string path;
        std::string mimeType;
        std::string bodyHas;
    };
    // The empty path and index.html are two names for the same page, so both have to give the same
    // type and title.
    const Row rows[] = {
        { "", "text/html;charset=utf-8", "<title>first</title>" },
        { "index.html", "text/html;charset=utf-8", "<title>first</title>" },
        { "fonts/InstrumentSans.woff2", "font/woff2", "wOF2first" },
        { "js/page.js", "text/javascript;charset=utf-8", "export const page = 'first';" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        const auto reply = test::sendRaw (port, test::getRequest (port, root + row.path));
        EXPECT_EQ (reply.status, 200);
        EXPECT_EQ (reply.headers["content-type"], juce::String (row.mimeType));
        EXPECT_NE (reply.body.find (row.bodyHas), std::string::npos);
        // Scripts, modules among them, only from the page's own address or inline as the bridge is.
        EXPECT_EQ (reply.headers["content-security-policy"],
                   "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                   "font-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
        EXPECT_EQ (reply.headers["x-content-type-options"], "nosniff");
        // No header of this family at all: with one, a browser could let a page of another origin
        // read the answers.
        for (const auto& name : reply.headers.getAllKeys())
            EXPECT_FALSE (name.startsWith ("access-control-")) << name;
    }

    // The bridge stands ahead of the page's own script, inside its head.
    const auto html = test::sendRaw (port, test::getRequest (port, root)).body;
    const auto bridge = html.find ("window.__JUCE__ = ");
    // Has to be an ASSERT: npos is the largest value, so with the bridge missing the first
    // comparison below would still pass.
    ASSERT_NE (bridge, std::string::npos);
    EXPECT_LT (html.find ("<head>"), bridge);
    EXPECT_LT (bridge, html.find ("var own = 1;"));
    // Nothing is put into what is not a page.
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, root + "fonts/InstrumentSans.woff2")).body, "wOF2first");
    // Compared whole, unlike the rows above, to show that not a single byte was added.
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, root + "js/page.js")).body, "export const page = 'first';");
}

TEST (PageServer, RefusesEveryRequestThatIsNotThePagesOwn)
{
    const auto page = registered (pageNamed ("first"));
    const auto port = page->port();
    const auto token = page->token().toStdString();
    const auto root = "/" + token + "/";
    // The correct headers, kept apart so that a row can break one thing and leave the rest valid.
    // Otherwise a refusal might come from something other than what the row names.
    const auto host = "Host: 127.0.0.1:" + std::to_string (port) + "\r\n";
    const auto origin = "Origin: http://127.0.0.1:" + std::to_string (port) + "\r\n";
    const std::string invoke = R"({"name":"echo","params":[],"resultId":1})";
    const auto length = "Content-Length: " + std::to_string (invoke.size()) + "\r\n";
    // Differs from the real token in its first character only and is still made of hex digits, so
    // it is refused for its value and not for its form.
    auto otherToken = token;
    otherToken[0] = otherToken[0] == 'a' ? 'b' : 'a';

    struct Row
    {
        const char* what;
        std::string request;
        int status;
    };
    // A wrong token, Host or Origin gives 403, even where the path would exist under the right
    // token. A head that cannot be read, or has no Host or two of them, gives 400, and so does a
    // call that is not a proper JSON object. A known address used with the wrong method gives 405,
    // an unknown path under the right token 404. The over-long body only announces 2000000 bytes
    // and sends none, so the 413 has to come from the length alone.
    const Row rows[] = {
        { "wrong token", test::getRequest (port, "/" + otherToken + "/"), 403 },
        { "token cut short", test::getRequest (port, "/" + token.substr (0, 31) + "/"), 403 },
        { "no token", test::getRequest (port, "/"), 403 },
        { "token without its slash", test::getRequest (port, "/" + token), 403 },
        { "wrong Host", withHeaders ("GET", root, "Host: localhost:" + std::to_string (port) + "\r\n"), 403 },
        { "Host of another port", withHeaders ("GET", root, "Host: 127.0.0.1:" + std::to_string (port + 1) + "\r\n"), 403 },
        { "no Host", withHeaders ("GET", root, ""), 400 },
        { "two Hosts", withHeaders ("GET", root, host + host), 400 },
        { "POST from a foreign Origin", withHeaders ("POST", root + "__juce__/invoke", host + "Origin: http://evil.example\r\n" + length, invoke), 403 },
        { "POST without Origin", withHeaders ("POST", root + "__juce__/invoke", host + length, invoke), 403 },
        { "POST of the page", withHeaders ("POST", root, host + origin + length, invoke), 405 },
        { "events by POST", withHeaders ("POST", root + "__juce__/events", host + origin + length, invoke), 405 },
        { "invoke by GET", test::getRequest (port, root + "__juce__/invoke"), 405 },
        { "invoke that is no call", test::postRequest (port, root + "__juce__/invoke", "[1,2]"), 400 },
        { "invoke of broken JSON", test::postRequest (port, root + "__juce__/invoke", "{\"name\":"), 400 },
        { "DELETE", withHeaders ("DELETE", root, host), 405 },
        { "another path", test::getRequest (port, root + "dev/mock-host.js"), 404 },
        { "another case", test::getRequest (port, root + "INDEX.HTML"), 404 },
        { "query string", test::getRequest (port, root + "index.html?x=1"), 404 },
        { "query on the root", test::getRequest (port, root + "?x=1"), 404 },
        { "fragment", test::getRequest (port, root + "index.html#top"), 404 },
        { "path outside the token", test::getRequest (port, "/fonts/InstrumentSans.woff2"), 403 },
        { "over-long headers", withHeaders ("GET", root, host + "X-Fill: " + std::string (9000, 'x') + "\r\n"), 431 },
        { "over-long body", withHeaders ("POST", root + "__juce__/invoke", host + origin + "Content-Length: 2000000\r\n"), 413 },
        { "POST without length", withHeaders ("POST", root + "__juce__/invoke", host + origin, invoke), 411 },
        { "chunked body", withHeaders ("POST", root + "__juce__/invoke", host + origin + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"), 501 },
        { "not HTTP", "HELLO\r\n\r\n", 400 },
        { "folded header", withHeaders ("GET", root, host + "X-A: 1\r\n  folded\r\n"), 400 },
        { "a header name of broken UTF-8", withHeaders ("GET", root, host + "Conten" + std::string (60, '\x83') + ": 1\r\n"), 400 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        const auto reply = test::sendRaw (port, row.request);
        EXPECT_EQ (reply.status, row.status);
        // Whatever the status, a refusal must carry neither the page nor its font.
        EXPECT_EQ (reply.body.find ("<title>"), std::string::npos);
        EXPECT_EQ (reply.body.find ("wOF2"), std::string::npos);
    }

    // The server still serves its page after all of that.
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, root)).status, 200);
}

TEST (PageServer, EachPageHasItsOwnTokenAndAClosedPagesTokenIsRefusedAtOnce)
{
    auto first = registered (pageNamed ("first"));
    const auto second = registered (pageNamed ("second"));
    // Everything below goes to one port, so without a shared server the remaining checks would
    // mean nothing.
    ASSERT_EQ (first->port(), second->port()) << "one server per process";
    const auto port = first->port();
    EXPECT_NE (first->token(), second->token());

    // The roots are copied out now because the first registration is gone by the time its address
    // is tried again.
    const auto firstRoot = "/" + first->token().toStdString() + "/";
    const auto secondRoot = "/" + second->token().toStdString() + "/";
    EXPECT_NE (test::sendRaw (port, test::getRequest (port, firstRoot)).body.find ("<title>first</title>"), std::string::npos);
    EXPECT_NE (test::sendRaw (port, test::getRequest (port, secondRoot)).body.find ("<title>second</title>"), std::string::npos);

    first.reset();
    // 403 and not 404: a closed page's token is treated like one that never existed, for the page
    // and its resources alike.
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, firstRoot)).status, 403);
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, firstRoot + "fonts/InstrumentSans.woff2")).status, 403);
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, secondRoot)).status, 200);
}

TEST (PageServer, StartsWithTheFirstPageAndStopsWithTheLast)
{
    // Holds only if every earlier test in this process has let go of its pages, since the server
    // is shared by the whole process.
    ASSERT_EQ (PageServer::runningPort(), 0);
    auto page = registered (pageNamed ("only"));
    const auto port = page->port();
    EXPECT_EQ (PageServer::runningPort(), port);
    page.reset();
    EXPECT_EQ (PageServer::runningPort(), 0);
    // Status 0 is what the helper gives when no reply came at all.
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, "/")).status, 0) << "nothing listens any more";
}

TEST (PageServer, CarriesEachCallToItsNativeOnTheMessageThreadAndAnswersItOnce)
{
    // Declared before the page, whose native function refers to it, so it is destroyed after the
    // page.
    std::vector<PageOptions::NativeFunctionCompletion> held;
    bool onMessageThread = false;
    const auto page = registered (pageNamed ("first").withNativeFunction (
        "later", [&] (const juce::Array<juce::var>&, PageOptions::NativeFunctionCompletion done)
        {
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            // Keeping the completion and returning leaves the call open; the test decides when it
            // is answered, and how often.
            held.push_back (std::move (done));
        }));
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    // Answered at once: the answer comes back with the call's own request.
    test::HttpReply echoed, unknown, later;
    // The native functions need the message thread, so requests that wait for their answer must
    // not be sent from it.
    test::offMessageThread ([&]
    {
        // A number, a string and an object, to show that each kind of argument comes through in
        // order and unchanged.
        echoed = test::sendRaw (port, test::postRequest (port, root + "__juce__/invoke",
                                                         R"({"name":"echo","params":[1,"two",{"x":3}],"resultId":7})"));
        unknown = test::sendRaw (port, test::postRequest (port, root + "__juce__/invoke", R"({"name":"nothing","params":[],"resultId":8})"));
    });
    EXPECT_EQ (echoed.status, 200);
    EXPECT_EQ (echoed.body, R"([{"name": "__juce__complete", "payload": {"promiseId": 7, "result": [1, "two", {"x": 3}]}}])");
    EXPECT_EQ (unknown.status, 200);
    // An unknown function is still an answered call: status 200, with the failure inside the
    // result, so that the page's promise is settled.
    EXPECT_EQ (unknown.body, R"([{"name": "__juce__complete", "payload": {"promiseId": 8, "result": {"ok": false, "error": "unknown native function: nothing"}}}])");

    // A native that answers after its request stopped waiting, and twice: the long poll brings
    // the first answer only, and none of the answers that already went.
    test::offMessageThread ([&]
    {
        // The id is a string this time; it has to come back quoted, as it was sent, and not as a
        // number.
        later = test::sendRaw (port, test::postRequest (port, root + "__juce__/invoke", R"({"name":"later","params":[],"resultId":"a"})"));
    });
    EXPECT_EQ (later.status, 202);
    // An ASSERT, since the lines below use the first element.
    ASSERT_EQ (held.size(), 1u);
    EXPECT_TRUE (onMessageThread);
    held[0] (juce::var ("first"));
    // The first answer settled the call, so this one is dropped and must not turn up among the
    // events below.
    held[0] (juce::var ("second"));
    std::string events;
    test::offMessageThread ([&] { events = test::sendRaw (port, test::getRequest (port, root + "__juce__/events")).body; });
    // Exactly one event: the answers to ids 7 and 8 went with their own requests and are not sent
    // again.
    EXPECT_EQ (events, R"([{"name": "__juce__complete", "payload": {"promiseId": "a", "result": "first"}}])");
}

TEST (PageServer, CallsStillWaitingWhenThePageGoesAreAnsweredWithTheClosedWindowError)
{
    // Outlives the page on purpose: the completion is called once more after the page has closed.
    std::vector<PageOptions::NativeFunctionCompletion> held;
    auto page = registered (pageNamed ("first").withNativeFunction (
        "later", [&] (const juce::Array<juce::var>&, PageOptions::NativeFunctionCompletion done) { held.push_back (std::move (done)); }));
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    test::offMessageThread ([&]
    {
        // The reply is not looked at; what counts is that the call has reached its native function
        // and stays unanswered.
        test::sendRaw (port, test::postRequest (port, root + "__juce__/invoke", R"({"name":"later","params":[],"resultId":3})"));
    });
    ASSERT_TRUE (test::pumpUntil ([&] { return held.size() == 1; }, 5000));

    // The page's long poll is out when its window goes.
    std::string events;
    // A plain thread, because this one has to close the page while the poll is waiting.
    std::thread poll ([&] { events = test::sendRaw (port, test::getRequest (port, root + "__juce__/events")).body; });
    juce::Thread::sleep (500); // lets the poll reach the server; what is checked is what it then receives
    page.reset();
    // The join comes before events is read, as the poll thread writes it. No messages are pumped
    // here, so the closing answer has to reach the poll without the message loop.
    poll.join();
    // The open call is settled with an error under its own id, 3, so the page's promise does not
    // stay pending.
    EXPECT_EQ (events, R"([{"name": "__juce__complete", "payload": {"promiseId": 3, "result": {"ok": false, "error": "the rack window has closed"}}}])");

    held[0] (juce::var ("too late")); // the page's window has gone: dropped
}
} // namespace morlex

namespace morlex
{
TEST (PageServer, NoSocketOfTheServerIsInheritedByAProgramTheProcessStarts)
{
    auto page = registered (pageNamed ("first"));
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    // A long poll holds a connection open while the descriptors are looked at.
    std::thread poll ([&] { test::sendRaw (port, test::getRequest (port, root + "__juce__/events"), 5000); });
    // Without this wait the poll's connection might not be accepted yet, and the count below would
    // fall short.
    juce::Thread::sleep (300);

    // The server's own: the sockets on its port (listening and accepted) and its stop event.
    // The framework's message pipe and the X connection are not the server's to mark.
    int descriptors = 0;
    // On Linux each entry here is a link named after an open descriptor of this process, pointing
    // to what it refers to, such as a socket or an eventfd.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories))
    {
        const auto fd = entry.getFile().getFileName().getIntValue();
        char link[256] = {};
        // readlink() writes no terminating zero, so the length it returns is what limits the
        // string.
        const auto length = ::readlink (entry.getFile().getFullPathName().toRawUTF8(), link, sizeof (link) - 1);
        // It returns -1 if the descriptor has been closed since it was listed; taken as length 0,
        // that gives an empty text, which the filter below skips.
        const juce::String what (link, (size_t) juce::jmax ((ssize_t) 0, length));
        sockaddr_in address {};
        socklen_t size = sizeof (address);
        // getsockname() gives the local end. An accepted connection has the listening port as its
        // local port, while the client's end of the same connection has a port of its own and is
        // not counted.
        const bool onServerPort = what.startsWith ("socket:")
                                  && ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size) == 0
                                  && address.sin_family == AF_INET && ntohs (address.sin_port) == port;
        // The link does not tell who created an eventfd, so every one in the process is held to
        // the rule.
        if (! onServerPort && ! what.contains ("eventfd"))
            continue;
        ++descriptors;
        // With close-on-exec set, the kernel closes the descriptor when a started program takes
        // over. Without it, that program would keep the port or a connection open after the server
        // has gone.
        EXPECT_NE (::fcntl (fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " (" << what << ")";
    }
    // The lower bound keeps the test from passing because the filter found nothing to check.
    EXPECT_GE (descriptors, 3) << "the listening socket, the poll's connection and the stop event";
    page.reset(); // ends the poll
    poll.join();
}
} // namespace morlex

namespace morlex
{
TEST (PageServer, AClientThatResetsItsConnectionNeverRaisesSigpipe)
{
    // The host's own disposition is what a plug-in meets: a write to a reset socket without
    // MSG_NOSIGNAL would end this whole process.
    auto* previous = std::signal (SIGPIPE, SIG_DFL);
    // 8 MiB, far more than sockets normally buffer, so the server is still writing when the client
    // resets.
    const std::string big (8 * 1024 * 1024, 'b');
    // The provider refers to the string instead of copying it, so the string has to be declared
    // before the page and outlive it.
    const auto page = registered (pageNamed ("first").withResourceProvider ([&big] (const juce::String& path) -> std::optional<PageResource>
    {
        if (path == "/")
            return PageResource { bytesOf ("<html><head></head></html>"), "text/html;charset=utf-8" };
        if (path != "/big.js")
            return std::nullopt;
        return PageResource { bytesOf (big), "text/javascript;charset=utf-8" };
    }));
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    // Sends a request and then breaks the connection without reading any of the answer.
    const auto resetAfter = [port] (const std::string& request, int waitMs)
    {
        const int socket = test::connectTo (port);
        test::sendText (socket, request);
        juce::Thread::sleep (waitMs);
        // Lingering switched on with a time of zero makes close() drop unsent data and send a
        // reset instead of an orderly end, so the server's next write meets a broken connection.
        const linger reset { 1, 0 };
        ::setsockopt (socket, SOL_SOCKET, SO_LINGER, &reset, sizeof (reset));
        ::close (socket);
    };
    // A large answer the client stops reading, a refusal, a long poll, a call cut off in its
    // body and a whole call, each reset at once and a little later.
    const std::string requests[] = {
        test::getRequest (port, root + "big.js"),
        test::getRequest (port, "/nobody/"),
        test::getRequest (port, root + "__juce__/events"),
        test::postRequest (port, root + "__juce__/invoke", R"({"name":"echo","params":[]})").substr (0, 200),
        test::postRequest (port, root + "__juce__/invoke", R"({"name":"echo","params":[],"resultId":1})"),
    };
    test::offMessageThread ([&]
    {
        // Five requests with two waits each make ten resets. With 0 ms the reset may arrive before
        // the server has begun to answer; with 50 ms it more likely falls within the answer or the
        // wait.
        for (const auto& request : requests)
            for (const int waitMs : { 0, 50 })
                resetAfter (request, waitMs);
        // Leaves the server time to run into the last resets before it is asked for the page.
        juce::Thread::sleep (200);
        // The process is still here, and so is the server.
        EXPECT_EQ (test::sendRaw (port, test::getRequest (port, root)).status, 200);
    });
    // The disposition belongs to the whole process, so it is put back for the tests that follow.
    std::signal (SIGPIPE, previous);
}
} // namespace morlex

namespace morlex
{
// The limit is counted for each page, so one that uses up its connections cannot shut out its
// neighbours on the same server.
TEST (PageServer, APageThatHoldsItsShareOfConnectionsIsToldToComeBackAndNoOtherPageIs)
{
    const auto busy = registered (pageNamed ("busy"));
    const auto other = registered (pageNamed ("other"));
    const auto port = busy->port();
    const auto busyRoot = "/" + busy->token().toStdString() + "/";
    const auto otherRoot = "/" + other->token().toStdString() + "/";

    // One page's long polls, more than its share.
    std::vector<int> polls;
    // No event is due for this page, so each poll stays open and holds its connection.
    for (int i = 0; i < 24; ++i)
    {
        polls.push_back (test::connectTo (port));
        test::sendText (polls.back(), test::getRequest (port, busyRoot + "__juce__/events"));
    }
    // The polls must have been taken in and counted before the next request, or it could still
    // find a free place.
    juce::Thread::sleep (300);

    // 503 and not 403: the token is valid, there is just no place left for the moment.
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, busyRoot)).status, 503);
    EXPECT_EQ (test::sendRaw (port, test::getRequest (port, otherRoot)).status, 200);
    // Closing frees the places only once the server notices, which is why the page is then asked
    // for repeatedly, for up to 5 seconds, and not just once.
    for (const auto socket : polls)
        ::close (socket);
    // Its polls gone, the page is served again.
    EXPECT_TRUE (test::pumpUntil ([&] { return test::sendRaw (port, test::getRequest (port, busyRoot)).status == 200; }, 5000));
}
} // namespace morlex
