#pragma once

#include "measure/meters/BlockQueue.h"
#include "measure/meters/Meters.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace morlex
{
/**
    Runs one side of render-fed meters on a thread of its own beside the render: the rendering
    thread queues copies of the side's blocks and its short-term readings, and the side's
    analysis takes them in that order, draining the loudness after every block as the render
    would. When the queue is full the rendering thread catches the side up itself. It starts at
    low priority, as the render does. Owned by the Meters, which flushes it before it reads,
    resets or configures the side.
*/
class Meters::SideWorker final
{
public:
    /** Allocates the queue and starts the thread; without a thread everything runs in flush. */
    explicit SideWorker (Analyser& side);
    /** Stops the thread once it has finished the blocks it has taken. */
    ~SideWorker();

    // the rendering thread: never allocates ---------------------------------------------
    /** The side measures the block, of that generation. */
    void push (const juce::AudioBuffer<float>& block, int generation);
    /** The side appends its short-term loudness after everything queued before. */
    void markShortTerm();
    /** The side's next block follows a join (LoudnessQueue::markJoin), after everything queued before. */
    void markJoin();
    /** Returns once everything queued has been analysed; this thread takes what it can. */
    void flush();

    SideWorker (const SideWorker&) = delete;
    SideWorker& operator= (const SideWorker&) = delete;

private:
    class Thread;

    void offer (const juce::AudioBuffer<float>& block, int tag);
    void take (const juce::AudioBuffer<float>& block, int tag) noexcept;
    bool takeQueued() noexcept;
    void run();

    Analyser& side;
    BlockQueue queue;
    std::unique_ptr<Thread> thread;
    std::mutex mutex;
    std::condition_variable queued;
    bool woken = false; // under mutex
    std::atomic<bool> stopping { false };
    juce::WaitableEvent progress;
};
} // namespace morlex
