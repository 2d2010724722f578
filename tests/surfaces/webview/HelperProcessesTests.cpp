#include "support/ProcessExists.h"
#include "support/ScratchSpace.h"
#include "surfaces/webview/HelperProcesses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <thread>

namespace morlex
{
namespace
{
using namespace std::chrono_literals;

bool within (std::chrono::milliseconds limit, const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for (10ms);
    }
    return true;
}
} // namespace

TEST (HelperProcessesConcurrency, HelpersStartedAndStoppedFromManyThreadsAreAllHeardAndReaped)
{
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("echo"));
    constexpr int threads = 4, each = 5;
    // How often each helper's "loaded" was heard; one that is listened to until it speaks is
    // heard exactly once, and none more than once.
    std::array<std::atomic<int>, threads * each> loaded {};
    std::atomic<int> ended { 0 };
    HelperProcesses processes; // after what its listeners count, so that it goes first

    std::vector<std::thread> starters;
    for (int t = 0; t < threads; ++t)
        starters.emplace_back ([&, t]
        {
            std::vector<HelperProcesses::Id> started;
            for (int i = 0; i < each; ++i)
            {
                std::string error;
                // One asked to quit may end before it is stopped, and that end is told; one that
                // is only stopped ends after its listener has gone.
                const bool quits = i % 2 == 0;
                auto& said = loaded[(size_t) (t * each + i)];
                const auto id = processes.start (HALVARDIN_FAKE_WEBVIEW, {}, [&, quits] (const HelperProcesses::Event& event)
                {
                    if (event.type == HelperProcesses::Event::Type::line && event.text == "loaded")
                        ++said;
                    if (event.type == HelperProcesses::Event::Type::ended && ! quits)
                        ++ended;
                }, error);
                EXPECT_NE (id, 0u) << error;
                started.push_back (id);
            }
            // Half of them are asked to quit; the others are listened to until they speak, then
            // only lose their listener.
            for (int i = 0; i < (int) started.size(); ++i)
            {
                if (i % 2 == 0)
                    EXPECT_TRUE (processes.send (started[(size_t) i], "quit\n"));
                else
                    EXPECT_TRUE (within (5000ms, [&] { return loaded[(size_t) (t * each + i)].load() > 0; }))
                        << "helper " << i << " of starter " << t << " was never heard";
                processes.stop (started[(size_t) i], 500ms);
            }
        });
    for (auto& starter : starters)
        starter.join();

    EXPECT_TRUE (within (5000ms, [&] { return processes.count() == 0; }));
    for (int k = 0; k < threads * each; ++k)
    {
        SCOPED_TRACE (k);
        if (k % each % 2 == 1)
            EXPECT_EQ (loaded[(size_t) k].load(), 1) << "heard once";
        else
            EXPECT_LE (loaded[(size_t) k].load(), 1) << "never heard twice";
    }
    EXPECT_EQ (ended.load(), 0) << "a stopped helper's end is nobody's news";
}

TEST (HelperProcessesLifetime, AWebViewHelperStartedFromAThreadThatEndsLivesOnWithThisProcess)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    HelperProcesses processes;
    std::mutex lock;
    std::vector<std::string> heard;
    const auto said = [&] (const std::string& prefix)
    {
        const std::lock_guard<std::mutex> hold (lock);
        return std::any_of (heard.begin(), heard.end(), [&] (const std::string& line) { return line.rfind (prefix, 0) == 0; });
    };
    HelperProcesses::Id id = 0;
    std::string error;
    // The thread waits until the helper has armed its parent-death signal (it shows its
    // window only after), then ends.
    std::thread starter ([&]
    {
        id = processes.start (HALVARDIN_WEBVIEW_HELPER, { "--parent", std::to_string (::getpid()) },
                              [&] (const HelperProcesses::Event& event)
                              {
                                  const std::lock_guard<std::mutex> hold (lock);
                                  heard.push_back ((event.type == HelperProcesses::Event::Type::line ? "line " : "ended ") + event.text);
                              }, error);
        within (20000ms, [&] { return said ("line window ") || said ("ended "); });
    });
    starter.join();
    ASSERT_NE (id, 0u) << error;
    ASSERT_TRUE (said ("line window ")) << "the helper showed no window";

    std::this_thread::sleep_for (1500ms);
    EXPECT_FALSE (said ("ended ")) << "the helper ended with the thread that started it";
    EXPECT_TRUE (test::processExists (processes.processId (id)));
    processes.send (id, "quit\n");
    processes.stop (id, 1000ms);
    EXPECT_TRUE (within (5000ms, [&] { return processes.count() == 0; }));
}

TEST (HelperProcessesLifetime, AHelperIsHeardUntilItEndsAndItsEndIsTold)
{
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("unavailable"));
    HelperProcesses processes;
    std::mutex lock;
    std::vector<std::string> heard;
    std::string error;
    const auto id = processes.start (HALVARDIN_FAKE_WEBVIEW, {}, [&] (const HelperProcesses::Event& event)
    {
        const std::lock_guard<std::mutex> hold (lock);
        heard.push_back ((event.type == HelperProcesses::Event::Type::line ? "line " : "ended ") + event.text);
    }, error);
    ASSERT_NE (id, 0u) << error;
    ASSERT_TRUE (within (5000ms, [&] { return processes.count() == 0; }));
    const std::lock_guard<std::mutex> hold (lock);
    EXPECT_EQ (heard, (std::vector<std::string> { "line unavailable libwebkit2gtk-4.0.so.37 lacks webkit_settings_new",
                                                  "ended exit code 3" }));
    EXPECT_FALSE (processes.send (id, "quit\n")) << "no helper by that id any more";

    EXPECT_EQ (processes.start ("/nonexistent/helper", {}, {}, error), 0u);
    EXPECT_EQ (error, "/nonexistent/helper cannot start: No such file or directory");
}

TEST (HelperProcessesLifetime, WritingToAHelperThatClosedItsSocketNeitherRaisesSigpipeNorKeepsItAlive)
{
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("deaf"));
    // As a host leaves it: a SIGPIPE would end this process.
    const auto previous = std::signal (SIGPIPE, SIG_DFL);
    HelperProcesses processes;
    std::string error;
    const auto id = processes.start (HALVARDIN_FAKE_WEBVIEW, {}, {}, error);
    ASSERT_NE (id, 0u) << error;
    const auto pid = processes.processId (id);
    EXPECT_TRUE (within (5000ms, [&] { return ! processes.send (id, "load http://127.0.0.1:1/x/\n"); }));

    // Its socket gone, the helper that lives on is killed after a grace of its own.
    EXPECT_TRUE (within (5000ms, [&] { return processes.count() == 0; }));
    EXPECT_FALSE (test::processExists (pid));
    std::signal (SIGPIPE, previous);
}

TEST (HelperProcessesLifetime, TheLastOwnerKillsWhatStillRunsAndWaitsOnlyForTheSystem)
{
    const test::ScopedEnvironment mode ("HALVARDIN_FAKE_WEBVIEW", juce::String ("silent"));
    std::vector<int> pids;
    {
        HelperProcesses processes;
        for (int i = 0; i < 3; ++i)
        {
            std::string error;
            const auto id = processes.start (HALVARDIN_FAKE_WEBVIEW, {}, {}, error);
            ASSERT_NE (id, 0u) << error;
            pids.push_back (processes.processId (id));
            // One asked to stop with a long grace: the owner's end does not wait for it.
            if (i == 0)
                processes.stop (id, std::chrono::hours (1));
        }
        for (const auto pid : pids)
            EXPECT_TRUE (test::processExists (pid));
    }
    for (const auto pid : pids)
        EXPECT_FALSE (test::processExists (pid)) << pid << " is killed and reaped";
}
} // namespace morlex
