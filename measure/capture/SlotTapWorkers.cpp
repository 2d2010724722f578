#include "measure/capture/SlotTapWorkers.h"

#include "measure/capture/SlotTap.h"
#include "platform/ThreadPriority.h"

#include <chrono>

namespace morlex
{
class SlotTaps::Workers::Thread final : public juce::Thread
{
public:
    Thread (Workers& pool, int threadIndex) : juce::Thread ("Halvardin capture taps"), owner (pool), index (threadIndex) {}
    ~Thread() override = default;

    void run() override { owner.run (index); }

private:
    Workers& owner;
    const int index;
};

SlotTaps::Workers::Workers (const TapList& tapList, int count) : taps (tapList)
{
    for (int i = 0; i < count; ++i)
    {
        auto thread = std::make_unique<Thread> (*this, i);
        if (! thread->startThread())
            break;
        threads.push_back (std::move (thread));
    }
}

SlotTaps::Workers::~Workers()
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        stopping = true;
    }
    queued.notify_all();
    // No time-out: a thread killed inside a tap's analysis would leave the tap half fed. The
    // wait is bounded all the same: a thread runs only our own analysis, holds no lock another
    // thread waits in, and sees the stop once the blocks it has claimed are analysed.
    for (auto& thread : threads)
        thread->waitForThreadToExit (-1);
}

void SlotTaps::Workers::wake()
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // More wakes than threads would only send threads scanning for nothing.
        wakes = juce::jmin (wakes + 1, (int) threads.size());
    }
    queued.notify_one();
}

void SlotTaps::Workers::wakeAll()
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        wakes = (int) threads.size();
    }
    queued.notify_all();
}

void SlotTaps::Workers::waitForProgress (int ms)
{
    progress.wait (ms);
}

bool SlotTaps::Workers::analyseSome (size_t first) noexcept
{
    bool worked = false;
    const auto n = taps.size();
    for (size_t k = 0; k < n; ++k)
    {
        auto& tap = *taps[(first + k) % n];
        if (tap.hasQueued() && tap.tryClaim())
        {
            worked = tap.analyseQueued() || worked;
            tap.releaseClaim();
            progress.signal();
        }
    }
    return worked;
}

void SlotTaps::Workers::run (int index)
{
    // The render itself starts low: its analysis must not compete with the host's audio either.
    setThreadPriorityLow();
    bool raised = false;
    while (! stopping.load())
    {
        if (! raised && raiseWanted.load())
        {
            setThreadPriorityNormal();
            raised = true;
        }
        if (analyseSome ((size_t) index))
            continue;

        std::unique_lock<std::mutex> lock (mutex);
        // The time-out only lets a raise take effect while nothing is queued.
        queued.wait_for (lock, std::chrono::milliseconds (50), [this] { return stopping.load() || wakes > 0; });
        if (wakes > 0)
            --wakes;
    }
}
} // namespace morlex
