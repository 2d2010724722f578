#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace morlex::test
{
/**
    Measures how long the message thread keeps a posted message waiting, which is how long it
    could not answer the host, the window or anything else. A thread of its own posts one
    message at a time and notes how long each takes to run; the longest wait is the message
    thread's longest stop while the probe ran. The caller runs the message loop meanwhile.
*/
class MessageThreadProbe final
{
public:
    MessageThreadProbe() : thread ([this] { run(); }) {}
    ~MessageThreadProbe() { stop(); }

    /** Ends the probe; the longest wait in milliseconds, one still pending included. */
    double stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        return longestMs.load();
    }

private:
    using Clock = std::chrono::steady_clock;

    void run()
    {
        while (! stopping.load())
        {
            auto delivered = std::make_shared<std::atomic<bool>> (false);
            const auto posted = Clock::now();
            juce::MessageManager::callAsync ([delivered] { delivered->store (true); });
            while (! delivered->load() && ! stopping.load())
            {
                note (posted);
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
            note (posted);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    void note (Clock::time_point posted)
    {
        const auto waited = std::chrono::duration<double, std::milli> (Clock::now() - posted).count();
        if (waited > longestMs.load())
            longestMs.store (waited);
    }

    std::atomic<bool> stopping { false };
    std::atomic<double> longestMs { 0.0 };
    std::thread thread;
};
} // namespace morlex::test
