// Turns stopped at every moment of their requests: the cancel that wakes a request in flight,
// the turn thread that ends it, the background cancellations and the engine's end all meet;
// cancellations that the service hangs go out side by side and are not lost at close (run
// under ThreadSanitizer).
#include "chat/CancelSender.h"
#include "chat/HostedChatEngine.h"
#include "chat/ServiceTransport.h"
#include "support/HostedPlugins.h"
#include "support/ScriptedService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

using namespace morlex;
using morlex::test::ScriptedService;

TEST (HostedChatConcurrency, TurnsStoppedAtEveryMomentOfTheirRequestsEndAtOnceAndCancelTheirRuns)
{
    std::atomic<int> starts { 0 }, polls { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        if (r.path.endsWith ("/cancel"))
            return { 200, "{}" };
        ScriptedService::Answer answer { 200, R"({"runId": "run-)" + juce::String (r.path == "/v1/runs" ? ++starts : starts.load())
                                                  + R"(", "state": "running", "notes": ["one", "two"]})" };
        if (r.path != "/v1/runs")
        {
            const int n = polls++;
            answer.delayMs = (n % 4) * 5;
            answer.hang = n % 5 == 4;
        }
        return answer;
    });

    auto config = test::hostedConfigFor (service, "token");
    auto engine = std::make_unique<HostedChatEngine> (config, juce::String::repeatedString ("f", 32), nullptr, nullptr, 1000);
    HostedChatEngine::Limits limits;
    limits.pollMs = 1;
    engine->setLimits (limits);

    std::atomic<int> events { 0 };
    for (int turn = 0; turn < 30; ++turn)
    {
        engine->send ("turn " + juce::String (turn), "", [&] (const ChatEvent&) { ++events; });
        test::pumpMessages (turn % 7 * 4);
        // A new send cancels the turn before it as well; every third turn is stopped outright.
        if (turn % 3 == 0)
            engine->cancel();
    }
    engine.reset(); // joins every turn thread
    EXPECT_TRUE (CancelSender::instance().waitUntilIdle (10000));
    EXPECT_LE (service.countOf ("/cancel"), starts.load());
    EXPECT_GT (service.countOf ("/cancel"), 0);
}

namespace
{
using Clock = std::chrono::steady_clock;

double msBetween (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli> (to - from).count();
}

/** The run id in a path "/v1/runs/<id>/<action>". */
juce::String runIdOf (const juce::String& path)
{
    return path.fromFirstOccurrenceOf ("/v1/runs/", false, false).upToFirstOccurrenceOf ("/", false, false);
}

/** A service whose runs poll on and whose cancellations hang until it goes; it notes when each
    cancellation arrived, by run id. */
struct HangingCancels
{
    std::mutex mutex;
    std::map<juce::String, Clock::time_point> arrivals;
    std::atomic<int> starts { 0 };

    ScriptedService::Answer answer (const ScriptedService::Request& r)
    {
        if (r.path.endsWith ("/cancel"))
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                arrivals.emplace (runIdOf (r.path), Clock::now());
            }
            ScriptedService::Answer hang;
            hang.hang = true;
            return hang;
        }
        const auto id = r.path == "/v1/runs" ? "run-" + juce::String (++starts) : runIdOf (r.path);
        return { 200, R"({"runId": ")" + id + R"(", "state": "running"})" };
    }

    std::optional<Clock::time_point> arrivalOf (const juce::String& runId)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto it = arrivals.find (runId);
        return it == arrivals.end() ? std::nullopt : std::optional<Clock::time_point> (it->second);
    }
};
} // namespace

TEST (HostedChatConcurrency, CancelsOfTurnsStoppedOneAfterAnotherReachAServiceThatHangsThemEachAtOnce)
{
    HangingCancels cancels;
    {
        ScriptedService service ([&] (const ScriptedService::Request& r) { return cancels.answer (r); });
        auto engine = std::make_unique<HostedChatEngine> (test::hostedConfigFor (service, "token"),
                                                          juce::String::repeatedString ("c", 32), nullptr, nullptr, 1000);
        HostedChatEngine::Limits limits;
        limits.pollMs = 20;
        engine->setLimits (limits);

        // Five Stops about 0.11 s apart, each of a turn whose run polls.
        constexpr int stops = 5;
        std::vector<Clock::time_point> stoppedAt;
        for (int i = 1; i <= stops; ++i)
        {
            engine->send ("turn " + juce::String (i), "", [] (const ChatEvent&) {});
            ASSERT_TRUE (service.waitFor ("/v1/runs/run-" + juce::String (i) + "/poll", 5000));
            if (! stoppedAt.empty())
                test::pumpUntil ([&] { return msBetween (stoppedAt.back(), Clock::now()) >= 110.0; }, 1000);
            engine->cancel();
            stoppedAt.push_back (Clock::now());
        }

        // One worker that waits out each hanging cancellation (2.5 s) would bring the fifth
        // about 10 s after the first Stop.
        EXPECT_TRUE (service.waitFor ("/cancel", 15000, stops));
        for (int i = 1; i <= stops; ++i)
        {
            const auto arrived = cancels.arrivalOf ("run-" + juce::String (i));
            ASSERT_TRUE (arrived.has_value()) << i;
            const auto lateMs = msBetween (stoppedAt[(size_t) i - 1], *arrived);
            std::printf ("[ figure   ] Stop %d at %.0f ms: its cancellation reached the service %.1f ms later (goal: at once, not 2.5 s apart)\n",
                         i, msBetween (stoppedAt.front(), stoppedAt[(size_t) i - 1]), lateMs);
            EXPECT_LT (lateMs, 2000.0) << "Stop " << i << " waited behind another cancellation";
        }
        engine.reset();
    } // the service goes, and with it the hanging cancellations
    EXPECT_TRUE (CancelSender::instance().waitUntilIdle (10000));
}

TEST (HostedChatConcurrency, ClosingWithCancelsStillGoingOutLetsThemReachTheServiceAndStaysQuick)
{
    HangingCancels cancels;
    ScriptedService service ([&] (const ScriptedService::Request& r) { return cancels.answer (r); });
    const auto transport = httpRequest (test::hostedConfigFor (service, "token"), 15000);
    auto* body = new juce::DynamicObject();
    const juce::var instance (body);
    body->setProperty ("instanceId", juce::String::repeatedString ("d", 32));

    constexpr int jobs = 6;
    Clock::time_point closing;
    {
        CancelSender sender;
        for (int i = 1; i <= jobs; ++i)
            ASSERT_TRUE (sender.enqueue ([transport, instance, i] (std::atomic<bool>& abort)
            {
                transport ("/v1/runs/run-" + juce::String (i) + "/cancel", instance, abort);
            }));
        closing = Clock::now(); // the host closes at once
    }
    const auto closeMs = msBetween (closing, Clock::now());

    EXPECT_TRUE (service.waitFor ("/cancel", 5000, jobs)) << service.countOf ("/cancel") << " of " << jobs << " reached the service";
    std::printf ("[ figure   ] closing with %d cancellations going out to a service that hangs them took %.1f ms (bound: %d ms and the abort)\n",
                 jobs, closeMs, CancelSender::closeGraceMs);
    // The bound and the abort, with room for a busy machine.
    EXPECT_LT (closeMs, CancelSender::closeGraceMs + 1500.0);
}
