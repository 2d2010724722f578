#include "measure/capture/ShadowRenderWorker.h"

#include "platform/ThreadPriority.h"

namespace morlex
{
ShadowRender::Worker::Worker (Priority p, std::function<void()> fn)
    : juce::Thread ("Halvardin capture render", ShadowRender::workerStackBytes),
      priority (p),
      body (std::move (fn))
{
}

ShadowRender::Worker::~Worker()
{
    join();
}

void ShadowRender::Worker::join()
{
    // No time-out: a thread killed while it holds a lock would leave that lock held for ever.
    // Only a worker that has said it is done is joined (a render that does not end is handed to
    // an orphan that looks every 50 ms), so the join returns at once.
    waitForThreadToExit (-1);
}

void ShadowRender::Worker::run()
{
    if (priority == Priority::low)
        setThreadPriorityLow();
    else
        setThreadPriorityNormal();

    if (body)
        body();
}
} // namespace morlex
