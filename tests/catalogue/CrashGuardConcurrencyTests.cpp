/*
 * Lets four CrashGuard objects on one data folder record loads from four threads at once and
 * checks that no entry is lost in the loading file they share. Each worker clears its loads after
 * every round but the last, so one finished load per guard remains when the threads are joined.
 */
#include "support/CrashGuardTestSupport.h"

#include <thread>

namespace morlex
{
using namespace test;

TEST (CrashGuardConcurrency, GuardsOnSeveralThreadsKeepEveryLoadInTheSharedLoadingFile)
{
    TemporaryFolder data;
    constexpr int threads = 4, rounds = 40;
    std::vector<std::unique_ptr<CrashGuard>> guards;
    for (int t = 0; t < threads; ++t)
        guards.push_back (std::make_unique<CrashGuard> (data.get()));

    std::vector<std::thread> workers;
    std::vector<juce::String> sessionIds (threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t]
        {
            // Each worker writes only its own slot of a vector sized beforehand, so no lock is
            // needed.
            sessionIds[(size_t) t] = CrashGuard::sessionId();
            auto& guard = *guards[(size_t) t];
            for (int i = 0; i < rounds; ++i)
            {
                const auto token = guard.beginLoad (describe ("/plugins/" + juce::String (t) + ".vst3", "P"));
                guard.markCreated();
                guard.endLoad (token);
                if (i + 1 < rounds)
                    guard.clearLoads();
            }
        });
    for (auto& worker : workers)
        worker.join();

    // Each guard's last load is there; no rewrite lost another guard's.
    auto loads = loadsInFile (guards[0]->loadingFile());
    // The order in the file depends on thread timing.
    loads.sort (false);
    EXPECT_EQ (loads, juce::StringArray ({ "/plugins/0.vst3:up", "/plugins/1.vst3:up", "/plugins/2.vst3:up",
                                           "/plugins/3.vst3:up" }));
    for (const auto& id : sessionIds)
        EXPECT_EQ (id, CrashGuard::sessionId());

    // The last guard to go must leave no file behind.
    guards.clear();
    EXPECT_TRUE ((data / "loading").findChildFiles (juce::File::findFiles, false).isEmpty());
}
} // namespace morlex
