// The transport to the AI service on its own: size limits, the watchdog's time-out and abort,
// the background cancellations and the user's language.
#include "chat/CancelSender.h"
#include "chat/ServiceTransport.h"
#include "chat/UserLocale.h"
#include "support/ScratchSpace.h"
#include "support/ScriptedService.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace morlex;
using morlex::test::ScriptedService;

namespace
{
// The fixed token is the text that the test on where the token travels searches for, so the two
// have to stay the same.
ChatConfig configFor (const ScriptedService& service)
{
    return test::hostedConfigFor (service, "secret-token");
}

/** A body whose one-line JSON text is exactly the given number of bytes. */
juce::var bodyOfBytes (int bytes)
{
    // The padding is what remains after the braces and the key. For 100 bytes: 2 for the braces, 7
    // for the key with its colon, space and quotes, so 91 times "x". The size asked for must be at
    // least 9.
    const auto overhead = juce::JSON::toString (juce::var (new juce::DynamicObject()), true).length(); // "{}"
    // The var made on the next line takes shared ownership, so the raw pointer stays usable for as
    // long as body lives.
    auto* o = new juce::DynamicObject();
    juce::var body (o);
    const int keyAndQuotes = (int) juce::String (R"("p": "")").length();
    o->setProperty ("p", juce::String::repeatedString ("x", bytes - (int) overhead - keyAndQuotes));
    return body;
}

ScriptedService::Script okScript()
{
    return [] (const ScriptedService::Request&)
    {
        return ScriptedService::Answer { 200, R"({"ok": true})" };
    };
}
} // namespace

TEST (ServiceTransport, RequestBodiesUpToTheLimitAreSentAndLargerOnesNever)
{
    ScriptedService service (okScript());
    // Yields a callable that takes a path, a body and a cancel flag. The number is the time-out in
    // milliseconds.
    const auto transport = httpRequest (configFor (service), 15000);
    std::atomic<bool> cancel { false };

    const auto atLimit = bodyOfBytes (ServiceLimits::maxBodyBytes);
    // Makes sure the helper hits the limit to the byte; if it were off by one, neither this case
    // nor the one a byte larger would test the boundary.
    ASSERT_EQ (juce::JSON::toString (atLimit, true).getNumBytesAsUTF8(), (size_t) ServiceLimits::maxBodyBytes);
    const auto sent = transport ("/v1/runs", atLimit, cancel);
    EXPECT_EQ (sent.status, 200);
    EXPECT_TRUE (sent.error.isEmpty()) << sent.error;
    EXPECT_EQ (service.countOf ("/v1/runs"), 1);

    const auto tooLarge = transport ("/v1/runs", bodyOfBytes (ServiceLimits::maxBodyBytes + 1), cancel);
    EXPECT_EQ (tooLarge.error, "request too large");
    // Status 0 stands for no HTTP reply at all, which together with the unchanged count shows that
    // the body was refused before sending.
    EXPECT_EQ (tooLarge.status, 0);
    EXPECT_EQ (service.countOf ("/v1/runs"), 1) << "nothing was sent";

    // The flag is set before the call. The body is the one that went through above, so the flag
    // alone explains why nothing is sent now.
    cancel = true;
    EXPECT_EQ (transport ("/v1/runs", atLimit, cancel).error, "cancelled");
    EXPECT_EQ (service.countOf ("/v1/runs"), 1);
}

TEST (ServiceTransport, RepliesAreReadWithinTheirLimitsAndTheStatusIsKept)
{
    struct Case
    {
        const char* name;
        ScriptedService::Answer answer;
        int status;
        juce::String error;
    };
    ScriptedService::Answer zeroByte;
    // Appended to a std::string because a juce::String ends at its first zero byte and would lose
    // it.
    zeroByte.bytes = std::string (R"({"a": 1})") + '\0';
    ScriptedService::Answer brokeOff { 200, R"({"a": ")" + juce::String::repeatedString ("b", 1000) + "\"}" };
    brokeOff.breakOff = true;
    // The status is expected even where the body is refused, as in the 502 row. The 64-level row
    // is one object around 63 arrays, so the object counts as a level, while brackets inside a
    // string do not count.
    const Case cases[] = {
        { "object", { 200, R"({"a": 1})" }, 200, "" },
        { "600 KiB", { 200, "{\"p\": \"" + juce::String::repeatedString ("p", 600 * 1024) + "\"}" }, 200, "response too large" },
        { "65 levels", { 200, juce::String::repeatedString ("[", 65) + juce::String::repeatedString ("]", 65) }, 200, "invalid hosted response" },
        { "64 levels in an object", { 200, "{\"a\": " + juce::String::repeatedString ("[", 63) + juce::String::repeatedString ("]", 63) + "}" }, 200, "" },
        { "brackets inside strings", { 200, "{\"a\": \"" + juce::String::repeatedString ("[", 100) + "\"}" }, 200, "" },
        { "array", { 500, "[1]" }, 500, "invalid hosted response" },
        { "not JSON", { 502, "<html>bad gateway</html>" }, 502, "invalid hosted response" },
        { "broken UTF-8", { 200, juce::String::fromUTF8 ("{\"a\": \"\xc3\"}") }, 200, "" },
        { "a zero byte after the object", zeroByte, 200, "invalid hosted response" },
        { "broke off", brokeOff, 200, "invalid hosted response" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A copy of its own for the script to capture, so that the service does not depend on the
        // table row.
        const auto answer = c.answer;
        ScriptedService service ([answer] (const ScriptedService::Request&) { return answer; });
        std::atomic<bool> cancel { false };
        const auto response = httpRequest (configFor (service), 15000) ("/v1/runs/r/poll", juce::var(), cancel);
        EXPECT_EQ (response.status, c.status);
        EXPECT_EQ (response.error, c.error);
        // The two go together: an object is present exactly when there is no error, so a caller
        // may test either.
        EXPECT_EQ (response.json.getDynamicObject() != nullptr, c.error.isEmpty());
        // Only a reply that came whole can be called unreadable.
        EXPECT_EQ (response.unreadable.isNotEmpty(), c.error == "invalid hosted response" && ! c.answer.breakOff);
    }
}

TEST (ServiceTransport, AServiceThatNeverAnswersIsCutOffAtTheTimeOutAndACancelAbortsAtOnce)
{
    // Both parts below share this service, so the request of the first part is still in its
    // records during the second.
    ScriptedService service ([] (const ScriptedService::Request&)
    {
        ScriptedService::Answer hang;
        hang.hang = true;
        return hang;
    });
    {
        SCOPED_TRACE ("time-out");
        std::atomic<bool> cancel { false };
        const auto response = httpRequest (configFor (service), 300) ("/v1/runs", juce::var(), cancel);
        EXPECT_NE (response.error, "");
        // A time-out must be told apart from a cancel, because a caller may treat the two
        // differently. The wording itself is left open.
        EXPECT_NE (response.error, "cancelled");
    }
    {
        SCOPED_TRACE ("cancel");
        std::atomic<bool> cancel { false };
        std::atomic<double> cancelledAtMs { 0.0 };
        // The request blocks the calling thread until it ends, so the cancel has to come from
        // another one.
        std::thread canceller ([&]
        {
            // Waits for the second request on this path, since the time-out part has already made
            // the first.
            service.waitFor ("/v1/runs", 5000, 2);
            cancelledAtMs = juce::Time::getMillisecondCounterHiRes();
            // The flag has to be set before the wake-up. A request woken earlier would find it
            // still false and go back to waiting.
            cancel = true;
            wakeServiceRequests (cancel);
        });
        const auto response = httpRequest (configFor (service), 60000) ("/v1/runs", juce::var(), cancel);
        const auto tookMs = juce::Time::getMillisecondCounterHiRes() - cancelledAtMs.load();
        // The thread uses locals of this block by reference, and destroying it while still
        // joinable would terminate the program.
        canceller.join();
        EXPECT_EQ (response.error, "cancelled");
        std::printf ("[ figure   ] a cancel ended the hanging request after %.1f ms\n", tookMs);
        EXPECT_LT (tookMs, 500.0);
    }
}

TEST (ServiceTransport, TheTokenTravelsOnlyInTheAuthorizationHeader)
{
    ScriptedService service (okScript());
    std::atomic<bool> cancel { false };
    auto body = juce::var (new juce::DynamicObject());
    body.getDynamicObject()->setProperty ("instanceId", "abc");
    httpRequest (configFor (service), 15000) ("/v1/runs/r/poll", body, cancel);
    // Throws if no request arrived, which fails the test instead of reading past the end.
    const auto request = service.requests().at (0);
    EXPECT_EQ (request.headers["authorization"], "Bearer secret-token");
    EXPECT_FALSE (request.bodyText.contains ("secret-token"));
    EXPECT_FALSE (request.path.contains ("secret-token"));
}

TEST (ServiceTransport, ARequestToThisComputerNeverGoesThroughAProxy)
{
    // A proxy on loopback that would see the token in clear text: it must get nothing.
    ScriptedService proxy (okScript());
    ScriptedService service (okScript());
    const auto proxyUrl = proxy.endpoint();
    // Both spellings of each variable are set because HTTP clients differ in which they read. The
    // exemption lists get no value, as they could keep loopback requests off the proxy by
    // themselves.
    const test::ScopedEnvironment proxies[] = {
        { "http_proxy", proxyUrl }, { "HTTP_PROXY", proxyUrl }, { "https_proxy", proxyUrl },
        { "HTTPS_PROXY", proxyUrl }, { "all_proxy", proxyUrl }, { "ALL_PROXY", proxyUrl },
        { "no_proxy", std::nullopt }, { "NO_PROXY", std::nullopt },
    };

    // The same service under two spellings, so that the host name localhost is held to the same
    // rule as the service's own endpoint.
    const juce::String endpoints[] = { service.endpoint(), "http://localhost:" + juce::String (service.port()) };
    int sent = 0;
    for (const auto& endpoint : endpoints)
    {
        SCOPED_TRACE (endpoint);
        auto config = configFor (service);
        config.endpoint = endpoint;
        std::atomic<bool> cancel { false };
        const auto response = httpRequest (config, 5000) ("/v1/runs", juce::var(), cancel);
        EXPECT_EQ (response.status, 200) << response.error;
        // Expects 1 after the first endpoint and 2 after the second: the request really got to the
        // service, so the proxy's zero is not just the result of a failure.
        EXPECT_EQ (service.countOf ("/v1/runs"), ++sent);
        EXPECT_EQ (proxy.requests().size(), 0u);
    }
}

TEST (ServiceTransport, ARedirectIsNeverFollowed)
{
    // Following one would hand the token to wherever the reply points.
    ScriptedService elsewhere (okScript());
    // Clients commonly turn a POST into a GET on 301 and 302 but repeat it with its body on 307
    // and 308, so all four are tried.
    for (const int status : { 301, 302, 307, 308 })
    {
        SCOPED_TRACE (status);
        const auto location = "Location: " + elsewhere.endpoint() + "/v1/runs\r\n";
        ScriptedService service ([status, location] (const ScriptedService::Request&)
        {
            ScriptedService::Answer moved { status, R"({"moved": true})" };
            moved.headers = location;
            return moved;
        });
        std::atomic<bool> cancel { false };
        const auto response = httpRequest (configFor (service), 5000) ("/v1/runs", juce::var(), cancel);
        // The redirect comes back to the caller as an ordinary reply with its own status.
        EXPECT_EQ (response.status, status);
        EXPECT_EQ (service.countOf ("/v1/runs"), 1);
    }
    EXPECT_EQ (elsewhere.requests().size(), 0u);
}

TEST (ServiceTransport, OnlyRequestsToThisComputerCountAsLoopback)
{
    const std::pair<const char*, bool> cases[] = {
        { "http://127.0.0.1:8080", true }, { "https://127.1.2.3/v1", true }, { "http://localhost", true },
        { "https://LOCALHOST:9", true }, { "http://[::1]:80", true }, { "https://[::ffff:127.0.0.1]", true },
        { "https://ai.example.com", false }, { "https://127.0.0.1.example.com", false }, { "https://localhost.example.com", false },
        { "https://128.0.0.1", false }, { "https://[::2]", false }, { "not a url", false },
    };
    for (const auto& [url, loopback] : cases)
    {
        SCOPED_TRACE (url);
        EXPECT_EQ (isLoopbackUrl (url), loopback);
    }
}

TEST (CancelSender, JobsRunSideBySideUpToTheLimitAndTheSixtyFifthWaitingJobIsDropped)
{
    CancelSender sender;
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
    std::vector<int> ran;
    std::atomic<int> started { 0 };

    // Jobs that hang hold up no other, up to the limit of those sent side by side.
    for (int i = 0; i < CancelSender::maxSending; ++i)
        ASSERT_TRUE (sender.enqueue ([&, i] (std::atomic<bool>&)
        {
            // Counted before the job blocks, so the test can see how many run at once while all of
            // them are still held.
            ++started;
            std::unique_lock<std::mutex> lock (mutex);
            // Waiting gives up the mutex, so the other jobs can get this far too. The predicate
            // covers spurious wake-ups and a release that comes before the wait.
            release.wait (lock, [&] { return released; });
            ran.push_back (i);
        }));
    // Gives the workers about five seconds to pick up the jobs; the assertion after it tells a
    // full start from a time-out.
    for (int waited = 0; started.load() < CancelSender::maxSending && waited < 5000; ++waited)
        juce::Thread::sleep (1);
    ASSERT_EQ (started.load(), CancelSender::maxSending);

    // Beyond them, 64 more may wait; the next is dropped.
    const int total = CancelSender::maxSending + CancelSender::maxWaiting;
    // These jobs count themselves as started as well, so one that ran too early would show in the
    // check below.
    for (int i = CancelSender::maxSending; i < total; ++i)
        ASSERT_TRUE (sender.enqueue ([&, i] (std::atomic<bool>&) { ++started; const std::lock_guard<std::mutex> lock (mutex); ran.push_back (i); }))
            << i;
    EXPECT_FALSE (sender.enqueue ([] (std::atomic<bool>&) {}));
    // A short pause in which a job started beyond the limit would have time to show itself.
    juce::Thread::sleep (20);
    EXPECT_EQ (started.load(), CancelSender::maxSending) << "no more run at once";
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Changed under the mutex, so that no job can check the flag, miss the change and then
        // sleep through the notification.
        released = true;
    }
    release.notify_all();
    ASSERT_TRUE (sender.waitUntilIdle (5000));
    // Jobs finish in no fixed order. Once the sender is idle nothing adds to the list any more, so
    // it is sorted here without the lock.
    std::sort (ran.begin(), ran.end());
    ASSERT_EQ (ran.size(), (size_t) total);
    // With the size already checked, a match at each index means that every accepted job ran
    // exactly once.
    for (int i = 0; i < total; ++i)
        EXPECT_EQ (ran[(size_t) i], i);

    // Workers start again for later work.
    std::atomic<bool> later { false };
    EXPECT_TRUE (sender.enqueue ([&] (std::atomic<bool>&) { later = true; }));
    ASSERT_TRUE (sender.waitUntilIdle (5000));
    EXPECT_TRUE (later.load());
}

TEST (CancelSender, ClosingAbortsTheJobInFlight)
{
    // Both flags live outside the sender's scope, because the job still writes to one while the
    // sender is being destroyed.
    std::atomic<bool> sawAbort { false };
    std::atomic<bool> started { false };
    {
        CancelSender sender;
        sender.enqueue ([&] (std::atomic<bool>& abort)
        {
            started = true;
            // Only the abort flag ends this job, so closing the sender has to set it for the scope
            // to be left.
            while (! abort.load())
                juce::Thread::sleep (1);
            sawAbort = true;
        });
        // Without this wait the sender could be closed before the job had begun, and there would
        // be nothing in flight to abort.
        while (! started.load())
            juce::Thread::sleep (1);
    }
    EXPECT_TRUE (sawAbort.load());
}

TEST (UserLocale, TheLanguageIsTheTwoLetterCodeOfTheLocaleOrEnglish)
{
    // The part before the underscore or dot must be exactly two letters and is put in lower case.
    // "ast_ES" has three, so it gives "en" and is not cut down to "as"; "1x_YY" fails because of
    // the digit.
    const std::pair<const char*, const char*> cases[] = {
        { "de_DE.UTF-8", "de" }, { "fr_CA", "fr" }, { "pt_BR.UTF-8@euro", "pt" }, { "sv", "sv" }, { "EN_gb", "en" },
        { "C", "en" }, { "POSIX", "en" }, { "C.UTF-8", "en" }, { "", "en" }, { "ast_ES", "en" }, { "1x_YY", "en" },
    };
    for (const auto& [value, code] : cases)
    {
        SCOPED_TRACE (value);
        EXPECT_EQ (languageCodeOf (value), code);
    }
}

TEST (UserLocale, LcAllWinsOverLcMessagesOverLang)
{
    // The flag had tells a variable that was unset from one set to an empty text, so that each can
    // be put back as it was.
    struct Saved
    {
        const char* name;
        juce::String value;
        bool had;
    };
    std::vector<Saved> saved;
    // The values are copied at once, since a pointer from getenv may no longer hold after the
    // setenv calls below.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
        saved.push_back ({ name, juce::String::fromUTF8 (std::getenv (name) != nullptr ? std::getenv (name) : ""), std::getenv (name) != nullptr });

    ::setenv ("LANG", "it_IT.UTF-8", 1);
    ::setenv ("LC_MESSAGES", "", 1);
    ::unsetenv ("LC_ALL");
    // LC_MESSAGES is set but empty, and an empty value is passed over just like a missing one, so
    // LANG decides.
    EXPECT_EQ (userLanguageCode(), "it");
    ::setenv ("LC_MESSAGES", "nl_NL", 1);
    EXPECT_EQ (userLanguageCode(), "nl");
    ::setenv ("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_EQ (userLanguageCode(), "ja");
    ::setenv ("LC_ALL", "C", 1);
    // "C" still wins as the value of LC_ALL and means English; the lookup does not go on to the
    // Dutch LC_MESSAGES.
    EXPECT_EQ (userLanguageCode(), "en");

    // The environment belongs to the whole process, so later tests would see these changes. The
    // checks above are expectations, not assertions, so a failed one still gets here.
    for (const auto& s : saved)
    {
        if (s.had)
            ::setenv (s.name, s.value.toRawUTF8(), 1);
        else
            ::unsetenv (s.name);
    }
}

namespace
{
// Lets a short-lived service pick a port and returns its number; the service is gone on return,
// which leaves the port for another server to take.
int freeLoopbackPort()
{
    ScriptedService probe ([] (const ScriptedService::Request&) { return ScriptedService::Answer {}; });
    return probe.port();
}

// Tries one connection with a limit of 200 ms. The socket is closed on return, so the server sees
// just a brief contact.
bool acceptsConnections (int port)
{
    juce::StreamingSocket socket;
    return socket.connect ("127.0.0.1", port, 200);
}
} // namespace

TEST (ServiceTransport, AServiceWhoseCertificateIsNotTrustedIsNeverTalkedTo)
{
    // A TLS stand-in with a certificate of its own: the request must fail at the handshake,
    // never send the token to a service the system does not trust.
    const auto folder = juce::File::createTempFile ("tls");
    ASSERT_TRUE (folder.createDirectory());
    const auto key = folder.getChildFile ("key.pem").getFullPathName();
    const auto cert = folder.getChildFile ("cert.pem").getFullPathName();
    juce::ChildProcess make;
    ASSERT_TRUE (make.start (juce::StringArray { "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                                 "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "1",
                                                 "-addext", "subjectAltName=IP:127.0.0.1" }));
    make.waitForProcessToFinish (30000);
    // Success is judged by the certificate file being there; the exit code is not looked at.
    ASSERT_TRUE (juce::File (cert).existsAsFile());

    const int port = freeLoopbackPort();
    juce::ChildProcess server;
    ASSERT_TRUE (server.start (juce::StringArray { "openssl", "s_server", "-accept", "127.0.0.1:" + juce::String (port),
                                                   "-cert", cert, "-key", key, "-www", "-quiet" }));
    bool listening = false;
    // Up to 100 tries with 50 ms between them, ending at the first connection accepted, since the
    // server needs a moment before it listens.
    for (int i = 0; i < 100 && ! (listening = acceptsConnections (port)); ++i)
        juce::Thread::sleep (50);
    // Needed for the result to mean anything: with no server listening, the request would fail to
    // connect and the test would pass without a handshake.
    ASSERT_TRUE (listening);

    ChatConfig config;
    config.engine = "hosted";
    config.endpoint = "https://127.0.0.1:" + juce::String (port);
    config.accessToken = "secret-token";
    std::atomic<bool> cancel { false };
    const auto response = httpRequest (config, 5000) ("/v1/runs", juce::var(), cancel);
    // Status 0 shows that no HTTP reply was read, though a server was there and accepting
    // connections.
    EXPECT_EQ (response.status, 0);
    EXPECT_EQ (response.error, "hosted service could not be reached");

    // The server is ended before the folder with its key and certificate is removed.
    server.kill();
    folder.deleteRecursively();
}
