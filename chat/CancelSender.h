#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace morlex
{
/**
    Sends the cancellations of abandoned runs to the AI service in the background, so that no
    turn waits for them. One per process, made on first use; its worker thread exists only
    while there is work. At most 64 jobs wait; more are dropped (the service ends such runs by
    its own means). Any thread.
*/
class CancelSender final
{
public:
    using Job = std::function<void (std::atomic<bool>& abort)>;
    static constexpr int maxWaiting = 64;

    CancelSender() = default;
    /** Aborts the job in flight, joins the worker and discards what still waits. */
    ~CancelSender();

    static CancelSender& instance();

    /** False when the job was dropped (stopping, or the queue is full). */
    bool enqueue (Job job);

    /** Waits until no job runs or waits; for tests. */
    bool waitUntilIdle (int timeoutMs);

private:
    void work();

    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Job> queue;
    bool stopping = false;
    bool running = false;
    std::atomic<bool> abort { false };
    std::thread worker;
};
} // namespace morlex
