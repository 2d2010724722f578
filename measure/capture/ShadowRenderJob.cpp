/*
 * Carries out a job in steps on its rendering thread: a task runs whole in one step, a clip a few
 * blocks at a time. An exception caught on the way becomes the error text and ends the job. The
 * step that finishes the clip also gathers the meter and slot reports.
 */
#include "measure/capture/ShadowRenderJob.h"

#include "measure/meters/Meters.h"
#include "measure/capture/ShadowRenderWorker.h"
#include "catalogue/PluginCalls.h"

#include <limits>

namespace morlex
{
ShadowRender::Job::Job (const RackChain* chain) : liveChain (chain) {}

ShadowRender::Job::~Job()
{
    // A job is freed only once its worker set done, so this join returns at once.
    if (worker != nullptr)
        worker->join();
    worker.reset();
    render.reset();
}

bool ShadowRender::Job::step (int maxBlocks)
{
    if (! task)
        return renderGuarded (maxBlocks);

    if (const auto thrown = callCatching ([this] { task (cancel); }))
        error = withThrowText ("a plugin threw while it was measured", *thrown);
    return true;
}

bool ShadowRender::Job::renderGuarded (int maxBlocks)
{
    bool finished = false;
    if (const auto thrown = callCatching ([&] { finished = renderStep (maxBlocks); }))
    {
        error = withThrowText ("a plugin threw while the capture rendered", *thrown);
        return true;
    }
    return finished;
}

bool ShadowRender::Job::renderStep (int maxBlocks)
{
    // Without render state the job counts as finished at once and leaves no reports.
    if (render == nullptr)
        return true;
    if (! render->renderBlocks (maxBlocks))
        return false;

    // Read before the reports are built, so analysisMs covers them but not the callback below.
    renderEnd = clock();
    if (meters != nullptr)
        result = meters->report();
    slots = taps.report();
    analysisMs = clock() - renderEnd;

    if (analysed)
        if (auto* report = result.getDynamicObject())
            analysed (*clip, *report);
    return true;
}

double ShadowRender::Job::renderedSeconds() const noexcept
{
    // The negated test also turns a NaN rate into 0.
    if (render == nullptr || ! (clip->sampleRate > 0.0))
        return 0.0;
    return (double) render->samplesRendered() / clip->sampleRate;
}
} // namespace morlex
