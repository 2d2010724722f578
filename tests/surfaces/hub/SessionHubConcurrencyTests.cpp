/*
 * Puts a SessionHub under load from several threads at once: clients call it while racks register,
 * get renamed and leave, and a second test restarts it repeatedly while another thread keeps
 * connecting. Racks register on the test's own thread, which also has to pump messages, because
 * echo calls are answered there. Client threads report through atomic counters, and each worker is
 * waited for before the scene they share is destroyed.
 */
#include "HubScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace morlex
{
TEST (SessionHubConcurrency, ClientsKeepBeingAnsweredWhileRacksComeAndGoOnEveryThread)
{
    test::HubScene scene;
    // This rack stays until the scene ends, so the hub keeps running and the port and token read
    // below stay valid.
    scene.add ("Anchor");
    const auto hub = scene.discovery();
    ASSERT_GT (hub.port, 0);

    // Ids the clients aim at: some of them leave while the clients call them.
    juce::CriticalSection idsLock;
    juce::StringArray targets;
    auto pickTarget = [&] (int n)
    {
        const juce::ScopedLock lock (idsLock);
        // The size and the element are read under one lock, so a rack leaving in between cannot
        // push the index out of range.
        return targets.isEmpty() ? juce::String() : targets[n % targets.size()];
    };

    // Five clients with 40 requests each make the 200 replies waited for below; the stranger's
    // refusal adds to neither counter.
    std::atomic<int> answered { 0 }, unexpected { 0 };
    std::vector<std::future<void>> clients;
    for (int c = 0; c < 5; ++c)
        clients.push_back (std::async (std::launch::async, [&, c]
        {
            test::HubClient client (hub.port, hub.token);
            for (int i = 0; i < 40; ++i)
            {
                const auto reply = (i % 5 == 0) ? client.request ("hub.instances")
                                                : client.request ("echo", {}, pickTarget (c + i));
                const auto error = reply["error"].toString();
                // A rack may leave between the pick of its id and the call, so "unknown instance"
                // is a proper answer here.
                if ((bool) reply["ok"] || error == "unknown instance")
                    ++answered;
                else
                    ++unexpected;
            }
            // A stranger without the token on a connection of its own.
            test::HubClient stranger (hub.port, "nope");
            if (stranger.request ("hub.instances")["error"].toString() != "bad token")
                ++unexpected;
        }));

    // Meanwhile racks register on the message thread and leave from the message thread and
    // from threads of their own, as hosts destroy plug-ins.
    std::vector<std::thread> leavers;
    for (int round = 0; round < 30 && answered.load() + unexpected.load() < 200; ++round)
    {
        const auto id = scene.hub->registerInstance ("Rack " + juce::String (round), test::echoHandler ("r"));
        {
            const juce::ScopedLock lock (idsLock);
            targets.add (id);
            // A fourth target pushes out the oldest, which is therefore never the rack just
            // registered and renamed below.
            if (targets.size() > 3)
            {
                const auto leaving = targets[0];
                targets.remove (0);
                if (round % 2 == 0)
                    scene.hub->unregisterInstance (leaving);
                else
                    leavers.emplace_back ([&scene, leaving] { scene.hub->unregisterInstance (leaving); });
            }
        }
        scene.hub->renameInstance (id, "Renamed");
        test::pumpMessages (20);
    }
    // The clients' echo calls need this thread, so it pumps until they are done before it blocks
    // in join and get.
    test::pumpUntil ([&] { return answered.load() + unexpected.load() >= 200; }, 20000);
    for (auto& thread : leavers)
        thread.join();
    for (auto& client : clients)
        client.get();

    EXPECT_EQ (answered.load(), 200);
    EXPECT_EQ (unexpected.load(), 0);
    // These racks were registered directly on the hub, so the scene's destructor does not know
    // their ids.
    for (const auto& id : targets)
        scene.hub->unregisterInstance (id);
}

TEST (SessionHubConcurrency, TheHubStartsAndStopsAgainAndAgainUnderConnectingClients)
{
    test::HubScene scene;
    std::atomic<bool> stop { false };
    std::atomic<int> port { 0 };
    std::thread knocker ([&]
    {
        // Connects to whatever port the hub last had; most attempts meet a stopped hub.
        for (int i = 0; i < 2000 && ! stop.load(); ++i)
        {
            if (const int p = port.load(); p != 0)
            {
                test::HubClient client (p, "x");
                client.sendLine ("{}");
                client.readLine (50);
            }
            juce::Thread::sleep (1);
        }
    });

    for (int round = 0; round < 15; ++round)
    {
        const auto id = scene.hub->registerInstance ("Rack", test::echoHandler ("Rack"));
        // Kept after the hub stops, so the knocker also tries a port that may have no listener.
        port = scene.hub->port();
        test::pumpMessages (10);
        if (round % 2 == 0)
            scene.hub->unregisterInstance (id);
        else
            std::thread ([&scene, id] { scene.hub->unregisterInstance (id); }).join();
        // A rack that leaves on another thread only posts the stop, so messages must be pumped
        // before the next round.
        EXPECT_TRUE (test::pumpUntil ([&] { return ! scene.hub->isRunning(); }, 3000));
    }
    stop = true;
    knocker.join();
    EXPECT_FALSE (scene.file.existsAsFile());
}
} // namespace morlex
