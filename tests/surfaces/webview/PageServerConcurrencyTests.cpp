#include "surfaces/webview/PageServer.h"

#include "LoopbackHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morlex
{
namespace
{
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
            return PageResource { { bytes, bytes + sizeof (page) - 1 }, "text/html;charset=utf-8" };
        });
}
} // namespace

TEST (PageServerConcurrency, EveryPageGetsItsOwnAnswersWhileOtherPagesComeAndGo)
{
    juce::String error;
    constexpr int clients = 4, callsEach = 40;
    std::vector<std::unique_ptr<PageServer::Registration>> pages;
    for (int i = 0; i < clients; ++i)
        pages.push_back (PageServer::registerPage (echoPage(), error));
    const auto port = pages[0]->port();

    std::atomic<int> finished { 0 };
    std::atomic<int> wrongAnswers { 0 }, wrongStatus { 0 };
    std::mutex churnLock;
    std::string churnRoot; // a page that comes and goes; guarded by churnLock

    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back ([&, c, root = "/" + pages[(std::size_t) c]->token().toStdString() + "/"]
        {
            for (int i = 0; i < callsEach; ++i)
            {
                const auto value = std::to_string (c * 1000 + i);
                test::sendRaw (port, test::postRequest (port, root + "__juce__/invoke",
                                                        R"({"name":"echo","params":[)" + value + R"(],"resultId":)" + value + "}"));
                const auto events = test::sendRaw (port, test::getRequest (port, root + "__juce__/events")).body;
                if (events != R"([{"name": "__juce__complete", "payload": {"promiseId": )" + value + R"(, "result": )" + value + "}}]")
                    ++wrongAnswers;

                std::string other;
                {
                    const std::lock_guard<std::mutex> hold (churnLock);
                    other = churnRoot;
                }
                if (! other.empty())
                {
                    const auto status = test::sendRaw (port, test::getRequest (port, other)).status;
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
            const std::lock_guard<std::mutex> hold (churnLock);
            churnRoot = "/" + churn->token().toStdString() + "/";
        }
        test::pumpMessages (5);
        churn.reset();
        test::pumpMessages (5);
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (wrongAnswers.load(), 0);
    EXPECT_EQ (wrongStatus.load(), 0);
    pages.clear();
    EXPECT_EQ (PageServer::runningPort(), 0);
}
} // namespace morlex
