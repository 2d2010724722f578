#include "surfaces/webview/PageServer.h"

#include "LoopbackHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morlex
{
namespace
{
/** A resource the provider hands out only once the test lets it, within a time limit: the
    page's thread is inside the page's own code when the page goes. */
struct Gate
{
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void passWithin (int ms)
    {
        std::unique_lock<std::mutex> hold (lock);
        entered = true;
        changed.notify_all();
        changed.wait_for (hold, std::chrono::milliseconds (ms), [this] { return open; });
    }

    bool waitEntered (int ms)
    {
        std::unique_lock<std::mutex> hold (lock);
        return changed.wait_for (hold, std::chrono::milliseconds (ms), [this] { return entered; });
    }

    void release()
    {
        const std::lock_guard<std::mutex> hold (lock);
        open = true;
        changed.notify_all();
    }
};

PageOptions gatedPage (std::shared_ptr<Gate> gate)
{
    return PageOptions {}
        .withNativeIntegrationEnabled()
        .withResourceProvider ([gate] (const juce::String& path) -> std::optional<PageResource>
        {
            if (path == "/slow")
                gate->passWithin (3000);
            const std::string text = "<html><head></head><body>" + path.toStdString() + "</body></html>";
            const auto* bytes = reinterpret_cast<const std::byte*> (text.data());
            return PageResource { { bytes, bytes + text.size() }, "text/html;charset=utf-8" };
        });
}
} // namespace

TEST (PageServerLifetime, ClosingTheLastPageReturnsAtOnceWhileClientsTrickleAndItsThreadsEndOnTheirOwn)
{
    auto gate = std::make_shared<Gate>();
    juce::String error;
    auto page = PageServer::registerPage (gatedPage (gate), error);
    ASSERT_NE (page, nullptr) << error;
    const auto port = page->port();
    const auto root = "/" + page->token().toStdString() + "/";

    std::atomic<bool> trickling { true };
    std::vector<std::thread> clients;
    // The page's own client, which goes on trickling bytes after its answer; one without a
    // token trickling a head; the page's long poll; a request whose resource is still being
    // made when the page goes.
    clients.emplace_back ([&, port]
    {
        const int socket = test::connectTo (port);
        test::sendText (socket, test::getRequest (port, root));
        while (trickling.load() && test::sendText (socket, "x"))
            juce::Thread::sleep (50);
        ::close (socket);
    });
    clients.emplace_back ([&, port]
    {
        const int socket = test::connectTo (port);
        test::sendText (socket, "GET " + root + " HTTP/1.1\r\nX-Fill: ");
        while (trickling.load() && test::sendText (socket, "x"))
            juce::Thread::sleep (50);
        ::close (socket);
    });
    clients.emplace_back ([&, port] { test::sendRaw (port, test::getRequest (port, root + "__juce__/events"), 10000); });
    clients.emplace_back ([&, port] { test::sendRaw (port, test::getRequest (port, root + "slow"), 10000); });

    ASSERT_TRUE (gate->waitEntered (5000));
    juce::Thread::sleep (300); // the trickling clients are in mid-stream

    const auto start = std::chrono::steady_clock::now();
    page.reset();
    const auto tookMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    std::printf ("closing the last page took %.2f ms\n", tookMs);
    EXPECT_LT (tookMs, 1000.0);
    EXPECT_EQ (PageServer::runningPort(), 0);

    // The thread inside the page's provider finishes with everything it holds still there.
    gate->release();
    EXPECT_TRUE (test::pumpUntil ([] { return PageServer::runningThreads() == 0; }, 15000))
        << PageServer::runningThreads() << " threads of the server still run";

    trickling.store (false);
    for (auto& client : clients)
        client.join();
}
} // namespace morlex
