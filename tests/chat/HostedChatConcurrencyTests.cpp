// Turns stopped at every moment of their requests: the cancel that wakes a request in flight,
// the turn thread that ends it, the background cancellations and the engine's end all meet
// (run under ThreadSanitizer).
#include "chat/CancelSender.h"
#include "chat/HostedChatEngine.h"
#include "support/HostedPlugins.h"
#include "support/ScriptedService.h"

#include <gtest/gtest.h>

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
