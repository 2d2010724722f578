#pragma once

#include "measure/capture/ShadowRender.h"

#include <functional>

namespace morlex
{
/**
    The thread one job renders on, with an 8 MiB stack: hosted plug-ins may need far more than
    a default thread's. It sets its own scheduling first thing, because the framework's
    priorities change nothing on this platform. Never killed: it is joined once its job is
    done.
*/
class ShadowRender::Worker final : public juce::Thread
{
public:
    enum class Priority
    {
        low,   // captures: raised once when they fall behind real time
        normal // measuring tasks
    };

    Worker (Priority priority, std::function<void()> body);
    ~Worker() override;

    /** Waits for run() to return; call only once the job is done. */
    void join();

private:
    void run() override;

    const Priority priority;
    std::function<void()> body;
};
} // namespace morlex
