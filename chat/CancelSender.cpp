#include "chat/CancelSender.h"

#include "chat/HttpRequest.h"

namespace morlex
{
CancelSender& CancelSender::instance()
{
    // Lives until the library unloads; its destructor aborts what is in flight.
    static CancelSender sender;
    return sender;
}

CancelSender::~CancelSender()
{
    std::thread finishing;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
        abort = true;
        queue.clear();
        finishing = std::move (worker);
    }
    wakeServiceRequests (abort);
    if (finishing.joinable())
        finishing.join();
}

bool CancelSender::enqueue (Job job)
{
    std::thread previous;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (stopping || (int) queue.size() >= maxWaiting)
            return false;
        queue.push_back (std::move (job));
        if (running)
            return true;
        previous = std::move (worker);
        running = true;
        // The previous worker has cleared running and is about to end; it takes no lock again.
        worker = std::thread ([this] { work(); });
    }
    if (previous.joinable())
        previous.join();
    return true;
}

void CancelSender::work()
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> lock (mutex);
            if (stopping || queue.empty())
            {
                running = false;
                idle.notify_all();
                return;
            }
            job = std::move (queue.front());
            queue.pop_front();
        }
        try
        {
            job (abort);
        }
        catch (...)
        {
            // A cancellation that fails is not reported.
        }
    }
}

bool CancelSender::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    return idle.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return ! running && queue.empty(); });
}
} // namespace morlex
