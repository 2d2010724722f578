// The round trip of the page's "state" native through the loopback bridge on a 16-slot rack:
// the call posted as the page posts it, carried to the message thread, answered, and fetched
// back by the page's poll. Prints p50 and p99 of the round trip beside their goals: with the
// poll sent after the call's POST, and with the poll already waiting as the page keeps it; and
// of the native's body alone for comparison.
#include "FixturePaths.h"
#include "plugin/RackProcessor.h"
#include "support/HostedPlugins.h"
#include "support/ScratchSpace.h"
#include "surfaces/webview/LoopbackHttp.h"
#include "surfaces/window/RackEditor.h"
#include "surfaces/webview/PageServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

double microseconds (Clock::duration d) { return std::chrono::duration<double, std::micro> (d).count(); }

struct Goal
{
    double p50 = 0.0, p99 = 0.0; // microseconds; 0: none
};

void report (const char* what, std::vector<double> samples, Goal goal = {})
{
    if (samples.empty())
        return (void) std::printf ("%-44s no samples\n", what);
    std::sort (samples.begin(), samples.end());
    const auto at = [&samples] (double q) { return samples[(std::size_t) (q * (double) (samples.size() - 1))]; };
    std::printf ("%-44s n=%zu  p50 %8.1f us  p99 %8.1f us  max %8.1f us", what, samples.size(), at (0.5), at (0.99),
                 samples.back());
    if (goal.p50 > 0.0)
        std::printf ("  (goal p50 %.0f us, p99 %.0f us)", goal.p50, goal.p99);
    std::printf ("\n");
}

std::string invokeBody (int resultId)
{
    return R"({"name":"state","params":[-1],"resultId":)" + std::to_string (resultId) + "}";
}

/** The promise ids of the completions in one answer of the poll. */
std::vector<int> promiseIds (const std::string& body)
{
    std::vector<int> ids;
    const std::string key = "\"promiseId\": ";
    for (auto at = body.find (key); at != std::string::npos; at = body.find (key, at + key.size()))
        ids.push_back (std::atoi (body.c_str() + at + key.size()));
    return ids;
}

constexpr Goal roundTripGoal { 1000.0, 3000.0 };
} // namespace

int main (int, char** argv)
{
    // The rack's own window would show its page in WebKitGTK beside the measured one: the
    // benchmark runs without it, with a stand-in library of WebKitGTK's name first in the path.
    if (juce::String (std::getenv ("LD_LIBRARY_PATH")) != HALVARDIN_NO_WEBKIT_DIR)
    {
        ::setenv ("LD_LIBRARY_PATH", HALVARDIN_NO_WEBKIT_DIR, 1);
        ::execv ("/proc/self/exe", argv);
    }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    morlex::test::TemporaryFolder data;
    ::setenv ("MORLEX_DATA_DIR", data.get().getFullPathName().toRawUTF8(), 1);
    ::setenv ("MORLEX_NO_HUB", "1", 1);

    auto rack = std::make_unique<morlex::RackProcessor>();
    rack->prepareToPlay (48000.0, 512);
    const auto description = morlex::test::describePlugin (morlex::fixtures::kFxGain);
    for (int i = 0; i < morlex::RackChain::maxSlots; ++i)
        rack->getChain().insertSlot (
            rack->getChain().makeSlot (morlex::test::createPlugin (morlex::fixtures::kFxGain, 48000.0, 512), *description), 0);
    std::printf ("rack of %d slots\n", rack->getChain().size());

    auto editor = std::make_unique<morlex::RackEditor> (*rack, *rack);
    juce::String error;
    auto registration = morlex::PageServer::registerPage (editor->webOptions(), error);
    if (registration == nullptr)
    {
        std::printf ("no page server: %s\n", error.toRawUTF8());
        return 1;
    }
    const auto port = registration->port();
    const auto root = "/" + registration->token().toStdString() + "/";

    constexpr int warmUp = 50, rounds = 2000;
    std::vector<double> roundTrips, posts, withPollWaiting;
    // The message thread runs its loop as a host's does, waiting for messages rather than polling.
    std::thread page ([&]
    {
        for (int i = 0; i < warmUp + rounds; ++i)
        {
            const auto body = invokeBody (i);
            const auto start = Clock::now();
            morlex::test::sendRaw (port, morlex::test::postRequest (port, root + "__juce__/invoke", body));
            posts.push_back (microseconds (Clock::now() - start));
            const auto answer = morlex::test::sendRaw (port, morlex::test::getRequest (port, root + "__juce__/events"));
            const auto elapsed = Clock::now() - start;
            if (answer.body.find ("\"max_slots\": 16") == std::string::npos)
                std::printf ("unexpected answer: %.200s\n", answer.body.c_str());
            if (i >= warmUp)
                roundTrips.push_back (microseconds (elapsed));
        }

        // As the page calls: its poll is sent again as soon as it is answered, so it is mostly
        // waiting when a call's answer comes, and the answer is fetched by whichever poll is out.
        constexpr int firstId = 100000, lastId = firstId + warmUp + rounds;
        std::mutex arrivedLock;
        std::condition_variable arrival;
        std::set<int> arrived;
        std::thread poll ([&]
        {
            for (bool last = false; ! last;)
            {
                const auto answer = morlex::test::sendRaw (port, morlex::test::getRequest (port, root + "__juce__/events"));
                if (answer.status != 200)
                    return;
                const std::lock_guard<std::mutex> hold (arrivedLock);
                for (const auto id : promiseIds (answer.body))
                {
                    arrived.insert (id);
                    last = last || id == lastId;
                }
                arrival.notify_all();
            }
        });
        for (int id = firstId; id <= lastId; ++id)
        {
            const auto start = Clock::now();
            morlex::test::sendRaw (port, morlex::test::postRequest (port, root + "__juce__/invoke", invokeBody (id)));
            std::unique_lock<std::mutex> hold (arrivedLock);
            if (! arrival.wait_for (hold, std::chrono::seconds (10), [&] { return arrived.count (id) != 0; }))
            {
                std::printf ("no answer to call %d\n", id);
                break;
            }
            if (id >= firstId + warmUp && id < lastId)
                withPollWaiting.push_back (microseconds (Clock::now() - start));
        }
        // A poll that found nothing ends with the page's going.
        if (arrived.count (lastId) == 0)
            juce::MessageManager::callAsync ([&registration] { registration.reset(); });
        poll.join();
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    page.join();
    report ("state through the loopback bridge", roundTrips, roundTripGoal);
    report ("  of which the call's POST", posts);
    report ("state, with the page's poll waiting", withPollWaiting, roundTripGoal);

    std::vector<double> bodies;
    for (int i = 0; i < rounds; ++i)
    {
        const auto start = Clock::now();
        const auto state = rack->uiBridge().state (-1);
        bodies.push_back (microseconds (Clock::now() - start));
    }
    report ("state body alone (UiBridge::state)", bodies);

    registration.reset();
    editor.reset();
    rack.reset();
    return 0;
}
