/*
 * Runs queued jobs on worker threads that are started on demand and leave when the queue is empty.
 * A leaving worker records its thread id, and the next enqueue or the destructor joins it. The
 * mutex guards the queue, the counters and the thread lists, while jobs run and threads are joined
 * without it.
 */
#include "chat/CancelSender.h"

#include "chat/ServiceTransport.h"

#include <algorithm>
#include <chrono>

namespace morlex
{
CancelSender& CancelSender::instance()
{
    // Lives until the library unloads; its destructor gives what is in flight a short while.
    static CancelSender sender;
    return sender;
}

CancelSender::~CancelSender()
{
    std::vector<std::thread> finishing;
    {
        std::unique_lock<std::mutex> lock (mutex);
        stopping = true;
        idle.wait_for (lock, std::chrono::milliseconds (closeGraceMs), [this] { return active == 0 && queue.empty(); });
        // Set under the lock, so a worker sees it before it can take another job.
        abort = true;
        queue.clear();
        finishing = std::move (workers);
        ended.clear();
    }
    wakeServiceRequests (abort);
    for (auto& worker : finishing)
        if (worker.joinable())
            worker.join();
}

std::vector<std::thread> CancelSender::takeEndedWorkers()
{
    std::vector<std::thread> taken;
    for (const auto id : ended)
    {
        const auto it = std::find_if (workers.begin(), workers.end(), [id] (const std::thread& t) { return t.get_id() == id; });
        if (it != workers.end())
        {
            taken.push_back (std::move (*it));
            workers.erase (it);
        }
    }
    ended.clear();
    return taken;
}

bool CancelSender::enqueue (Job job)
{
    std::vector<std::thread> finished;
    bool taken = true;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        finished = takeEndedWorkers();
        if (stopping || (int) queue.size() >= maxWaiting)
        {
            taken = false;
        }
        else
        {
            queue.push_back (std::move (job));
            // A worker between two jobs takes the next one; start another only when none is free.
            if (active - busy < (int) queue.size() && active < maxSending)
            {
                ++active;
                try
                {
                    // The new thread waits for the mutex held here, so its entry is in workers
                    // before its id can reach ended.
                    workers.emplace_back ([this] { work(); });
                }
                catch (...)
                {
                    // No thread to be had: a worker that is already running takes the job later.
                    --active;
                    if (active == 0)
                    {
                        // No worker is left to take the job, so it is withdrawn and reported as
                        // dropped.
                        queue.pop_back();
                        taken = false;
                    }
                }
            }
        }
    }
    for (auto& worker : finished)
        worker.join();
    return taken;
}

void CancelSender::work()
{
    for (;;)
    {
        Job job;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (abort.load() || queue.empty())
            {
                // Done under the same lock as the check for an empty queue, so enqueue never
                // counts on a worker that is leaving.
                --active;
                ended.push_back (std::this_thread::get_id());
                idle.notify_all();
                return;
            }
            job = std::move (queue.front());
            queue.pop_front();
            ++busy;
        }
        try
        {
            job (abort);
        }
        catch (...)
        {
            // A cancellation that fails is not reported.
        }
        // Frees what the job captured before the mutex is taken again.
        job = nullptr;
        const std::lock_guard<std::mutex> lock (mutex);
        --busy;
    }
}

bool CancelSender::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    return idle.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return active == 0 && queue.empty(); });
}
} // namespace morlex
