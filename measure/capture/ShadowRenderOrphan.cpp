/*
 * Frees a stopping job and its chain copy once the worker reports done. After adopt nobody else
 * holds the object: its timer polls the done flag, and the tick that finds it set joins the
 * worker, frees both and deletes the orphan. A count shared by the orphans takes the module
 * reference with the first and drops it with the last.
 */
#include "measure/capture/ShadowRenderOrphan.h"

#include "measure/capture/ShadowRenderChainCopy.h"
#include "measure/capture/ShadowRenderJob.h"
#include "measure/capture/ShadowRenderWorker.h"
#include "platform/ModuleReference.h"

namespace morlex
{
namespace
{
// Message thread only: orphans are made and deleted there.
int orphanCount = 0;
void* ownModule = nullptr;

void anchorInThisModule() {}
} // namespace

void ShadowRender::Orphan::adopt (std::unique_ptr<Job> job, std::unique_ptr<ChainCopy> copy)
{
    new Orphan (std::move (job), std::move (copy));
}

int ShadowRender::Orphan::liveCount() noexcept
{
    return orphanCount;
}

ShadowRender::Orphan::Orphan (std::unique_ptr<Job> j, std::unique_ptr<ChainCopy> c)
    : job (std::move (j)), copy (std::move (c))
{
    if (orphanCount++ == 0)
        ownModule = holdModuleOf (reinterpret_cast<const void*> (&anchorInThisModule));
    startTimer (50);
}

ShadowRender::Orphan::~Orphan()
{
    stopTimer();
    if (--orphanCount == 0)
    {
        // Cleared before the drop, because the static itself lives in the module being released.
        auto* module = ownModule;
        ownModule = nullptr;
        dropModuleReference (module);
    }
}

void ShadowRender::Orphan::timerCallback()
{
    if (! job->done.load())
        return;

    stopTimer();
    if (job->worker != nullptr)
        job->worker->join();
    // The job goes before the copy, since its render works through the copy's chain.
    job.reset();
    copy.reset();
    delete this;
}

int ShadowRender::liveOrphanCount() noexcept
{
    return Orphan::liveCount();
}
} // namespace morlex
