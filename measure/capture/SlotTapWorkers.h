#pragma once

#include "measure/capture/SlotTaps.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace morlex
{
/**
    The few threads that analyse a capture's taps beside the thread that renders it. Each takes
    whichever tap has queued blocks and whose claim it gets, and analyses them in order; with
    nothing to claim it sleeps until a block is queued. They start at low priority, as the
    render does, and are raised with it. Owned by the SlotTaps, which stops them before it
    reads or frees a tap.
*/
class SlotTaps::Workers final
{
public:
    using TapList = std::vector<std::unique_ptr<Tap>>;

    /** Starts up to count threads over the taps; fewer when a thread cannot start. */
    Workers (const TapList& taps, int count);
    /** Stops every thread and waits for it: each ends within the blocks it has claimed. */
    ~Workers();

    int size() const noexcept { return (int) threads.size(); }

    // the rendering thread -----------------------------------------------------------------
    /** Blocks were queued: one sleeping thread wakes for them. */
    void wake();
    /** Every sleeping thread wakes. */
    void wakeAll();
    /** Waits at most ms for a thread to finish with a tap. */
    void waitForProgress (int ms);

    // any thread ---------------------------------------------------------------------------
    /** Every thread goes to normal priority at its next turn. */
    void raise() noexcept { raiseWanted.store (true); }

    Workers (const Workers&) = delete;
    Workers& operator= (const Workers&) = delete;

private:
    class Thread;

    void run (int index);
    bool analyseSome (size_t first) noexcept;

    const TapList& taps;
    std::vector<std::unique_ptr<Thread>> threads;
    std::mutex mutex;
    std::condition_variable queued;
    int wakes = 0; // blocks queued that no thread has woken for yet; under mutex
    std::atomic<bool> stopping { false }; // set under mutex
    juce::WaitableEvent progress;
    std::atomic<bool> raiseWanted { false };
};
} // namespace morlex
