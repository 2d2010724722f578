/*
 * Drives a page server over loopback sockets from many threads at once and checks that every call
 * gets its own answer, exactly once. Client threads post JSON calls to addresses that begin with a
 * page's token. The answer returns either as the body of that same request (status 200) or, after
 * a 202, through a request to the page's events address. Pages are opened and closed on the test's
 * own thread, and blocking requests are sent from other threads so that this one stays free to run
 * the native functions. Results are gathered in atomics, under a mutex, or in slots owned by one
 * thread and read after its join.
 */
#include "surfaces/webview/PageServer.h"

#include "LoopbackHttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace morlex
{
namespace
{
// Answers a call with its first argument alone, or with an empty var when there is none, so a test
// can work out the exact reply from the number it sent.
PageOptions echoPage()
{
    return PageOptions {}
        .withNativeIntegrationEnabled()
        .withNativeFunction ("echo", [] (const juce::Array<juce::var>& args, PageOptions::NativeFunctionCompletion done)
                             { done (args.isEmpty() ? juce::var() : args.getReference (0)); })
        .withResourceProvider ([] (const juce::String& path) -> std::optional<PageResource>
        {
            if (path != "/")
                return std::nullopt;
            const char page[] = "<html><head></head><body>echo</body></html>";
            const auto* bytes = reinterpret_cast<const std::byte*> (page);
            // The minus 1 leaves out the array's terminating zero, which would otherwise become
            // the last byte of the body.
            return PageResource { { bytes, bytes + sizeof (page) - 1 }, "text/html;charset=utf-8" };
        });
}
} // namespace

TEST (PageServerConcurrency, EveryPageGetsItsOwnAnswersWhileOtherPagesComeAndGo)
{
    juce::String error;
    constexpr int clients = 4, callsEach = 40;
    std::vector<std::unique_ptr<PageServer::Registration>> pages;
    // All the pages are registered before any thread starts, so the threads only read the vector.
    for (int i = 0; i < clients; ++i)
        pages.push_back (PageServer::registerPage (echoPage(), error));
    const auto port = pages[0]->port();

    std::atomic<int> finished { 0 };
    std::atomic<int> wrongAnswers { 0 }, wrongStatus { 0 };
    std::mutex churnLock;
    // Never cleared when its page closes: clients go on asking for a page that has just gone,
    // which is half of what is tried here.
    std::string churnRoot; // a page that comes and goes; guarded by churnLock

    std::vector<std::thread> threads;
    // The thread number and the root are captured by value, since c changes while the threads are
    // being started.
    for (int c = 0; c < clients; ++c)
        threads.emplace_back ([&, c, root = "/" + pages[(std::size_t) c]->token().toStdString() + "/"]
        {
            for (int i = 0; i < callsEach; ++i)
            {
                // Values of different clients never overlap: client 2 sends 2000 to 2039, client 3
                // sends 3000 to 3039. An answer that went to the wrong page therefore shows up as
                // a wrong number.
                const auto value = std::to_string (c * 1000 + i);
                const auto events = test::answerOfCall (port, root, R"({"name":"echo","params":[)" + value
                                                                        + R"(],"resultId":)" + value + "}");
                // Compared as text, spaces included, so an extra event in the same reply counts as
                // wrong too.
                if (events != R"([{"name": "__juce__complete", "payload": {"promiseId": )" + value + R"(, "result": )" + value + "}}]")
                    ++wrongAnswers;

                std::string other;
                {
                    // Held only for the copy. The message thread takes the same lock, and holding
                    // it during the request would stall that thread for a whole round trip.
                    const std::lock_guard<std::mutex> hold (churnLock);
                    other = churnRoot;
                }
                if (! other.empty())
                {
                    const auto status = test::sendRaw (port, test::getRequest (port, other)).status;
                    // Both are right: 200 while the page is open, 403 once its token is gone.
                    // Anything else, a failed connection among them, is an error.
                    if (status != 200 && status != 403)
                        ++wrongStatus;
                }
            }
            ++finished;
        });

    // Meanwhile, on the message thread, pages open and close.
    while (finished.load() < clients)
    {
        auto churn = PageServer::registerPage (echoPage(), error);
        {
            // The inner scope lets go of the lock before messages are pumped, so clients can pick
            // up the new root while the page is open.
            const std::lock_guard<std::mutex> hold (churnLock);
            churnRoot = "/" + churn->token().toStdString() + "/";
        }
        test::pumpMessages (5);
        churn.reset();
        // A spell with the page closed but its root still published, so that some requests meet a
        // token no longer known.
        test::pumpMessages (5);
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (wrongAnswers.load(), 0);
    EXPECT_EQ (wrongStatus.load(), 0);
    // The churning page was reset in its last round, so these are the last registrations and the
    // server has to stop with them.
    pages.clear();
    EXPECT_EQ (PageServer::runningPort(), 0);
}
} // namespace morlex

namespace morlex
{
namespace
{
// The value is both argument and id: 7 gives {"name":"echo","params":[7],"resultId":7}.
std::string echoCallBody (int value)
{
    return R"({"name":"echo","params":[)" + std::to_string (value) + R"(],"resultId":)" + std::to_string (value) + "}";
}

// The reply to echoCallBody for the same value. Since id and result are the same number, an answer
// paired with another call's id cannot match.
std::string echoEvent (int value)
{
    return R"([{"name": "__juce__complete", "payload": {"promiseId": )" + std::to_string (value) + R"(, "result": )"
           + std::to_string (value) + "}}]";
}
} // namespace

TEST (PageServerConcurrency, ConnectionsWithoutAPagesTokenNeverKeepOutItsCallsAndAreDroppedQuickly)
{
    juce::String error;
    auto page = PageServer::registerPage (echoPage(), error);
    ASSERT_NE (page, nullptr) << error;
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    // Any local process may connect: some connect and say nothing, some trickle a head that never ends.
    const auto connectedAt = juce::Time::getMillisecondCounter();
    std::vector<pollfd> idle;
    for (int i = 0; i < 40; ++i)
        idle.push_back ({ test::connectTo (port), POLLIN, 0 });
    // -1 stands for a connection not yet seen to drop. Each slot is written by the watcher and
    // read only after its join.
    std::vector<int> idleDroppedMs (idle.size(), -1);
    std::thread watcher ([&]
    {
        // Works on a copy because it overwrites descriptors with -1; the originals are still
        // needed to close the sockets at the end.
        auto open = idle;
        // The 15 second limit ends the watch even if some connections are never dropped; their
        // slots then stay at -1.
        for (int left = (int) open.size(); left > 0 && juce::Time::getMillisecondCounter() - connectedAt < 15000;)
        {
            if (::poll (open.data(), (nfds_t) open.size(), 100) <= 0)
                continue;
            for (std::size_t i = 0; i < open.size(); ++i)
            {
                char chunk[512];
                // Bytes received mean the server sent something first, so the connection stays in
                // the list; zero or an error means it has gone.
                if (open[i].fd < 0 || open[i].revents == 0 || ::recv (open[i].fd, chunk, sizeof (chunk), 0) > 0)
                    continue;
                idleDroppedMs[i] = (int) (juce::Time::getMillisecondCounter() - connectedAt);
                // poll() passes over negative descriptors, so a dropped connection does not wake
                // it again.
                open[i].fd = -1;
                --left;
            }
        }
    });
    std::atomic<bool> calling { true };
    // Sized before the threads start and never resized, so each thread can safely keep a reference
    // to its own element.
    std::vector<int> trickleDroppedMs (4, -1);
    std::vector<std::thread> tricklers;
    for (auto& dropped : trickleDroppedMs)
        tricklers.emplace_back ([&, port]
        {
            const int socket = test::connectTo (port);
            // The last header is left open and no blank line follows, so the request head never
            // completes.
            test::sendText (socket, "GET / HTTP/1.1\r\nX-Fill: ");
            const auto start = juce::Time::getMillisecondCounter();
            // Goes on for as long as the page's calls run, and for at least 10 seconds. A
            // connection the server never drops therefore records 10000 or more and fails the
            // bound below.
            while (calling.load() || juce::Time::getMillisecondCounter() - start < 10000)
            {
                if (! test::sendText (socket, "a"))
                    break;
                pollfd in { socket, POLLIN, 0 };
                char byte = 0;
                // The 50 ms wait also sets the pace, at about one byte each time round, and
                // notices a close that a send alone might not report yet.
                if (::poll (&in, 1, 50) > 0 && ::recv (socket, &byte, 1, 0) <= 0)
                    break;
            }
            dropped = (int) (juce::Time::getMillisecondCounter() - start);
            ::close (socket);
        });

    // Meanwhile the page's own calls are all taken and answered.
    int wrong = 0;
    test::offMessageThread ([&]
    {
        for (int i = 0; i < 20; ++i)
        {
            if (test::answerOfCall (port, root, echoCallBody (i)) != echoEvent (i))
                ++wrong;
        }
    });
    calling.store (false);
    EXPECT_EQ (wrong, 0);

    watcher.join();
    for (const auto& socket : idle)
        ::close (socket.fd);
    EXPECT_EQ (std::count (idleDroppedMs.begin(), idleDroppedMs.end(), -1), 0) << "idle connections still open";
    const auto slowestIdle = *std::max_element (idleDroppedMs.begin(), idleDroppedMs.end());
    for (auto& thread : tricklers)
        thread.join();
    const auto slowestTrickle = *std::max_element (trickleDroppedMs.begin(), trickleDroppedMs.end());
    std::printf ("idle connections dropped within %d ms, trickling ones within %d ms\n", slowestIdle, slowestTrickle);
    // Generous bounds: what is checked is that they go, not how fast on a busy machine.
    EXPECT_LT (slowestIdle, 10000);
    EXPECT_LT (slowestTrickle, 10000);
}

TEST (PageServerConcurrency, AnAnswerGoesOnlyToAPollWhoseClientIsStillThere)
{
    juce::String error;
    // Answered after the call's request gave up waiting: the answer goes by the long poll.
    auto page = PageServer::registerPage (echoPage().withNativeFunction (
        "late", [] (const juce::Array<juce::var>& args, PageOptions::NativeFunctionCompletion done)
        { juce::Timer::callAfterDelay (400, [done, value = args[0]] { done (value); }); }), error);
    ASSERT_NE (page, nullptr) << error;
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    std::string events;
    test::offMessageThread ([&]
    {
        // A poll is waiting when its client goes (a page that reloads, a fetch given up).
        const int abandoned = test::connectTo (port);
        test::sendText (abandoned, test::getRequest (port, root + "__juce__/events"));
        // Gives the server time to take up the poll, so that it is really waiting when its client
        // closes.
        juce::Thread::sleep (200);
        ::close (abandoned);

        // 202 because the answer takes 400 ms, longer than the request is kept waiting. Handed to
        // the abandoned poll, it would be lost.
        EXPECT_EQ (test::sendRaw (port, test::postRequest (port, root + "__juce__/invoke",
                                                           R"({"name":"late","params":[42],"resultId":42})")).status, 202);
        events = test::sendRaw (port, test::getRequest (port, root + "__juce__/events")).body;
    });
    EXPECT_EQ (events, echoEvent (42));
}

TEST (PageServerConcurrency, EveryAnswerReachesThePageOnceWhetherItComesWhileItsRequestWaitsOrAfter)
{
    juce::String error;
    // Answers that come before, at and after the moment the call's request stops waiting.
    auto page = PageServer::registerPage (echoPage().withNativeFunction (
        "after", [] (const juce::Array<juce::var>& args, PageOptions::NativeFunctionCompletion done)
        { juce::Timer::callAfterDelay ((int) args[0] % 7 * 60, [done, value = args[0]] { done (value); }); }), error);
    ASSERT_NE (page, nullptr) << error;
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    // The delay is value % 7 * 60 ms, from 0 to 360, so 42 calls try each of the seven delays six
    // times.
    constexpr int calls = 42;
    std::atomic<int> inline_ { 0 }, later { 0 }, wrong { 0 };
    std::mutex heardLock;
    // A multiset, since a set would hide an answer that came both with its request and by the
    // poll.
    std::multiset<std::string> heard;
    std::atomic<bool> calling { true };
    test::offMessageThread ([&]
    {
        // One long poll out at a time, as the page keeps one.
        std::thread poll ([&]
        {
            const auto allHeard = [&]
            {
                const std::lock_guard<std::mutex> hold (heardLock);
                return heard.size() >= (std::size_t) calls;
            };
            while (! allHeard())
            {
                const auto body = test::sendRaw (port, test::getRequest (port, root + "__juce__/events"), 3000).body;
                const std::lock_guard<std::mutex> hold (heardLock);
                // The comma after the number keeps 4 from being found in an event for 42.
                for (int value = 0; value < calls; ++value)
                    if (body.find ("\"promiseId\": " + std::to_string (value) + ",") != std::string::npos)
                        heard.insert (std::to_string (value));
                // An empty body ends the loop only once all callers are done; before that, it just
                // means that no answer was due yet.
                if (! calling.load() && body.empty())
                    break;
            }
        });
        std::vector<std::thread> callers;
        for (int c = 0; c < 6; ++c)
            callers.emplace_back ([&, c]
            {
                // Steps of 6 against delays that repeat every 7 give each caller all seven delays:
                // caller 0 sends 0, 6, 12, 18, 24, 30, 36, with remainders 0, 6, 5, 4, 3, 2, 1.
                for (int value = c; value < calls; value += 6)
                {
                    const auto posted = test::sendRaw (port, test::postRequest (port, root + "__juce__/invoke",
                        R"({"name":"after","params":[)" + std::to_string (value) + R"(],"resultId":)" + std::to_string (value) + "}"));
                    // An answer that came with its request is noted here, one after a 202 by the
                    // poll thread; both end up in the same multiset.
                    if (posted.status == 200 && posted.body == echoEvent (value))
                    {
                        ++inline_;
                        const std::lock_guard<std::mutex> hold (heardLock);
                        heard.insert (std::to_string (value));
                    }
                    else if (posted.status == 202)
                        ++later;
                    else
                        ++wrong;
                }
            });
        for (auto& caller : callers)
            caller.join();
        // Set only after the callers are joined, so the poll cannot give up while a call is still
        // to be posted.
        calling.store (false);
        poll.join();
    });
    EXPECT_EQ (wrong.load(), 0);
    EXPECT_GT (inline_.load(), 0) << "answers that come at once come with their requests";
    EXPECT_GT (later.load(), 0) << "later ones by the long poll";
    for (int value = 0; value < calls; ++value)
        EXPECT_EQ (heard.count (std::to_string (value)), 1u) << "answer " << value;
}
} // namespace morlex
