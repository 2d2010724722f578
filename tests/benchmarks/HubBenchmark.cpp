// Eight hub clients, each calling chain_state on a 16-slot rack as fast as the answers come:
// the round trip through the loopback socket, the message thread and the dispatcher.
// Prints the median and 99th-percentile round trip and the requests per second, and the tool's
// own cost on the message thread, each beside its goal (the goals are for eight clients).
// HUB_CLIENTS=<n> runs another number of clients.
// First, where it runs as root, another user (nobody) holds eight connections that never log
// in, each closed after 2 s and opened again at once, while a client with the token logs in
// every 20 ms: the share of its logins served, beside its goal.
#include "FixturePaths.h"
#include "plugin/RackProcessor.h"
#include "support/HostedPlugins.h"
#include "support/OtherUserConnections.h"
#include "support/ScratchSpace.h"
#include "surfaces/hub/HubClient.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
const int clientCount = juce::SystemStats::getEnvironmentVariable ("HUB_CLIENTS", "8").getIntValue();
constexpr int seconds = 4;

/** Logins of this user's client while another user floods the hub; the line to print. */
juce::String loginsBesideAnotherUser (const morlex::test::Discovery& hub)
{
    using morlex::test::OtherUserConnections;
    constexpr int floodSeconds = 10;
    OtherUserConnections other ({ hub.port, 8, 2000, floodSeconds * 1000 + 500 });
    if (! other.started())
        return "skipped: connecting as another user (nobody) needs root";
    morlex::test::pumpMessages (300);

    std::atomic<bool> finished { false };
    int attempts = 0, served = 0;
    juce::String refusal;
    std::thread logins ([&]
    {
        const auto request = R"({"id":1,"token":")" + hub.token + R"(","tool":"chain_state"})";
        const auto until = juce::Time::getMillisecondCounter() + floodSeconds * 1000;
        while (juce::Time::getMillisecondCounter() < until)
        {
            morlex::test::HubClient client (hub.port, hub.token);
            ++attempts;
            const auto reply = client.sendLine (request) ? client.readLine (3000) : std::nullopt;
            if (reply.has_value() && reply->startsWith (R"({"id": 1, "ok": true, "result": {)"))
                ++served;
            else
                refusal = reply.value_or ("(no reply)").substring (0, 100);
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        finished = true;
    });
    morlex::test::pumpUntil ([&] { return finished.load(); }, (floodSeconds + 10) * 1000);
    logins.join();

    const auto tally = other.finish (5000);
    return juce::String (served) + " of " + juce::String (attempts) + " logins served ("
           + juce::String (attempts > 0 ? 100.0 * served / attempts : 0.0, 1) + " %, goal 80 %); the other user's connections closed at once: "
           + (tally.has_value() ? juce::String (tally->closedAtOnce) + " of " + juce::String (tally->opened) : juce::String ("(no count)"))
           + (refusal.isEmpty() ? juce::String() : "; a login refused: " + refusal);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    using namespace morlex;

    const test::TemporaryFolder folder;
    const auto hubFile = folder.get().getChildFile ("hub.json");
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", folder.get().getFullPathName());
    const test::ScopedEnvironment noHub ("MORLEX_NO_HUB", std::nullopt);
    const test::ScopedEnvironment file ("MORLEX_HUB_FILE", hubFile.getFullPathName());
    const test::ScopedEnvironment dir ("MORLEX_HUB_DIR", std::nullopt);

    int failures = 0;
    std::vector<double> trips;
    double elapsed = 0.0, direct = 0.0;
    juce::String sample, flood;
    {
        auto rack = std::make_unique<RackProcessor>();
        rack->prepareToPlay (48000.0, 512);
        auto& chain = rack->getChain();
        const auto description = test::describePlugin (fixtures::kFxGain);
        for (int i = 0; i < RackChain::maxSlots; ++i)
            chain.insertSlot (chain.makeSlot (test::createPlugin (fixtures::kFxGain, 48000.0, 512), *description), 0);
        test::pumpMessages (200);

        // The tool alone, on the message thread: what the hub adds is the rest of the round trip.
        const auto toolStarted = juce::Time::getMillisecondCounterHiRes();
        constexpr int directCalls = 200;
        for (int i = 0; i < directCalls; ++i)
            rack->getTools().call ("chain_state", juce::var());
        direct = (juce::Time::getMillisecondCounterHiRes() - toolStarted) / directCalls;

        const auto hub = test::Discovery::read (hubFile);
        if (hub.port == 0)
        {
            std::printf ("no hub is running\n");
            return 1;
        }
        // First, while the message loop still takes messages (the run below ends it).
        flood = loginsBesideAnotherUser (hub);

        std::atomic<bool> stop { false };
        std::atomic<int> failed { 0 }, finished { 0 };
        std::vector<std::vector<double>> perClient (clientCount);
        std::vector<std::thread> clients;
        const auto started = juce::Time::getMillisecondCounterHiRes();
        for (int c = 0; c < clientCount; ++c)
            clients.emplace_back ([&, c]
            {
                test::HubClient client (hub.port, hub.token);
                const struct Finish { std::atomic<int>& count; ~Finish() { ++count; } } finish { finished };
                // A client in another process would not share this process's string pool: the
                // reply is checked, not parsed, so that the figures are the hub's.
                const auto request = R"({"id":1,"token":")" + hub.token + R"(","tool":"chain_state"})";
                while (! stop.load())
                {
                    const auto sent = juce::Time::getMillisecondCounterHiRes();
                    const auto reply = client.sendLine (request) ? client.readLine (10000) : std::nullopt;
                    perClient[(size_t) c].push_back (juce::Time::getMillisecondCounterHiRes() - sent);
                    if (! reply.has_value() || ! reply->startsWith (R"({"id": 1, "ok": true, "result": {"slots": [)"))
                    {
                        if (reply.has_value())
                            sample = reply->substring (0, 200);
                        ++failed;
                        return;
                    }
                    if (c == 0 && perClient[0].size() == 1)
                        sample = reply->substring (0, 100) + " (" + juce::String (reply->length()) + " characters)";
                }
            });

        // The message thread serves the jobs for the whole run in the framework's own loop, which
        // waits for messages as a host's loop does (the tests' pumping sleeps between them).
        std::thread timekeeper ([&]
        {
            std::this_thread::sleep_for (std::chrono::seconds (seconds));
            stop = true;
            // A client's last request still needs the message thread.
            while (finished.load() < clientCount)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
        juce::MessageManager::getInstance()->runDispatchLoop();
        timekeeper.join();
        for (auto& thread : clients)
            thread.join();
        elapsed = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        failures = failed.load();
        for (auto& list : perClient)
            trips.insert (trips.end(), list.begin(), list.end());
        rack->releaseResources();
    }

    if (trips.empty())
    {
        std::printf ("no request was answered\n");
        return 1;
    }
    std::sort (trips.begin(), trips.end());
    auto at = [&] (double fraction) { return trips[(size_t) std::min ((double) trips.size() - 1, fraction * (double) trips.size())]; };
    std::printf ("hub chain_state, %d clients, 16 slots, %.1f s\n", clientCount, elapsed);
    std::printf ("  first reply: %s...\n", sample.toRawUTF8());
    std::printf ("  requests: %zu (%d clients failed)\n", trips.size(), failures);
    std::printf ("  round trip p50: %.3f ms (goal 0.5 ms)  p99: %.3f ms (goal 2 ms)\n", at (0.50), at (0.99));
    std::printf ("  requests per second: %.0f (goal 10000)\n", (double) trips.size() / elapsed);
    std::printf ("  chain_state called directly on the message thread: %.3f ms\n", direct);
    std::printf ("  another user holding 8 connections (each closed after 2 s and opened again at once), a client\n"
                 "  with the token logging in every 20 ms: %s\n", flood.toRawUTF8());
    return failures == 0 ? 0 : 1;
}
