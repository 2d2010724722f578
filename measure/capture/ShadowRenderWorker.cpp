#include "measure/capture/ShadowRenderWorker.h"

#include "platform/Platform.h"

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
