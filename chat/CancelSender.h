#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morlex
{
/**
    Sends the cancellations of abandoned runs to the AI service in the background, so that no
    turn waits for them. One per process, made on first use. Up to maxSending jobs run side by
    side, each on a worker thread of its own, so that a cancellation the service keeps hanging
    holds up no other; workers exist only while there is work. At most maxWaiting jobs wait
    beyond those; more are dropped (the service ends such runs by its own means). Any thread.
*/
class CancelSender final
{
public:
    using Job = std::function<void (std::atomic<bool>& abort)>;
    static constexpr int maxSending = 8;
    static constexpr int maxWaiting = 64;
    /** How long closing lets the jobs that run or wait go on before it aborts them: long
        enough for a request to leave, short enough to keep the host's close quick. */
    static constexpr int closeGraceMs = 1000;

    CancelSender() = default;
    /** Takes no more jobs and gives the running and waiting ones up to closeGraceMs, then
        aborts those in flight, joins the workers and discards what still waits. */
    ~CancelSender();

    static CancelSender& instance();

    /** False when the job was dropped (closing, or the queue is full). */
    bool enqueue (Job job);

    /** Waits until no job runs or waits; for tests. */
    bool waitUntilIdle (int timeoutMs);

private:
    void work();
    /** Takes the threads of workers that have ended; the caller joins them without the lock. */
    std::vector<std::thread> takeEndedWorkers();

    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Job> queue;
    bool stopping = false;
    int active = 0; // workers in their loop
    int busy = 0;   // of those, the ones running a job
    std::atomic<bool> abort { false };
    std::vector<std::thread> workers;
    std::vector<std::thread::id> ended; // workers that have left their loop and take no lock again
};
} // namespace morlex
