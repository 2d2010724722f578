/*
 * Runs one measuring job at a time for a rack. start and startTask refuse while anything is busy;
 * launch then gives the job to a worker thread or leaves it to timerCallback, which runs slices,
 * checks the time limit and whether the caller still waits, and completes the job. A cancelled job
 * whose worker still runs moves from current to stopping and blocks new requests until it is done.
 * While syncRunning or inSlice is set, cancel and close requests are only noted, and are carried
 * out when that stretch ends.
 */
#include "measure/capture/ShadowRender.h"

#include "measure/capture/ShadowRenderChainCopy.h"
#include "measure/capture/ShadowRenderJob.h"
#include "measure/capture/ShadowRenderOrphan.h"
#include "measure/capture/ShadowRenderWorker.h"
#include "platform/ReportNumbers.h"
#include "platform/ThreadPriority.h"

#include <limits>

namespace morlex
{
namespace
{
const char* const closingText = "the capture measurement was cancelled: the rack is closing";
const char* const busyText = "a capture measurement is already running";
const char* const emptyText = "the capture is empty";
const char* const unwantedText = "the capture measurement was cancelled: nobody is waiting for it any more";
const char* const unavailableText = "analysis snapshot unavailable";

juce::String limitText (bool task)
{
    const auto limit = juce::String ((int) (ShadowRender::renderLimitMs / 1000));
    return task ? "the measurement took longer than " + limit + " s and was stopped"
                : "the capture render took longer than " + limit + " s and was stopped; measure fewer seconds";
}

std::function<double()> preciseClockOf (const ShadowRender::Options& options)
{
    if (options.preciseMs)
        return options.preciseMs;
    return [] { return juce::Time::getMillisecondCounterHiRes(); };
}
} // namespace

void ShadowRender::workerBody (Job& job)
{
    if (job.isTask())
    {
        job.step (1);
    }
    else
    {
        const double t0 = job.clock();
        bool raiseTried = false;
        while (! job.cancel.load())
        {
            if (job.renderGuarded (1))
                break;

            // A capture starts low so it never competes with the host's audio, but one that
            // falls behind real time would keep the caller waiting: it is raised once.
            if (! raiseTried)
            {
                const double elapsed = job.clock() - t0;
                // The first second is never judged. After 3000 ms with 2.5 s of audio rendered,
                // the job is behind and gets raised.
                if (elapsed >= 1000.0 && job.renderedSeconds() < elapsed / 1000.0)
                {
                    raiseTried = true;
                    if (setThreadPriorityNormal())
                        job.workerRaisedAt = elapsed;
                    job.taps.raiseWorkers();
                }
            }
        }
        job.taps.stopWorkers();
    }
    // Set last, because the message thread may complete or free the job once it sees this.
    job.done.store (true);
}

ShadowRender::ShadowRender (juce::AudioPluginFormatManager& formats) : ShadowRender (formats, Options {}) {}

ShadowRender::ShadowRender (juce::AudioPluginFormatManager& formats, Options opts)
    : formatManager (formats),
      messageThreadMode (juce::SystemStats::getEnvironmentVariable ("MORLEX_MEASURE_ON_MESSAGE_THREAD", {}) == "1"),
      alive (std::make_shared<std::atomic<bool>> (true)),
      options (std::move (opts))
{
    // From here on preciseMs can be called without a check; jobs take their clock from it.
    options.preciseMs = preciseClockOf (options);
}

ShadowRender::~ShadowRender()
{
    // cancelWith and notifyIdle hold their own reference to this flag, so after a callback that
    // destroyed the renderer they can tell without touching a member.
    alive->store (false);
    closing = true;
    onIdle = nullptr;
    stopTimer();
    if (syncRunning || inSlice)
    {
        closeRequested = true;
        if (current != nullptr)
            current->cancel.store (true);
    }
    else
    {
        close();
    }
    if (closeRequested)
        close();

    // Jobs go before the copy, because a capture's render works on the copy's chain, meters and
    // play head.
    stopping.reset();
    current.reset();
    releaseCopy();
}

double ShadowRender::nowMs() const
{
    return options.preciseMs();
}

std::uint32_t ShadowRender::counterMs() const
{
    return options.clock.counterMs();
}

void ShadowRender::setCrashGuard (CrashGuard* guard)
{
    crashGuard = guard;
    if (copy != nullptr)
        copy->chain.setCrashGuard (guard);
}

void ShadowRender::setOnIdle (std::function<void()> hook)
{
    onIdle = std::move (hook);
}

bool ShadowRender::isBusy() const noexcept
{
    return syncRunning || inSlice || current != nullptr || stopping != nullptr;
}

// inSlice needs no test here: cancelWith leaves a job in current for as long as its slice runs.
bool ShadowRender::nothingRuns() const noexcept
{
    return ! syncRunning && current == nullptr && stopping == nullptr;
}

RackChain* ShadowRender::copyChain() const noexcept
{
    return copy != nullptr ? &copy->chain : nullptr;
}

// Closing outranks busy, and busy outranks an empty clip. A null clip skips the last test, which
// is how startTask asks; start passes a default Clip in place of a null one.
bool ShadowRender::refuse (juce::String& error, const Clip* clip) const
{
    error.clear();
    if (closing)
        error = closingText;
    else if (isBusy())
        error = busyText;
    else if (clip != nullptr && clip->isEmpty())
        error = emptyText;
    return error.isNotEmpty();
}

bool ShadowRender::start (RackChain& liveChain, Clip clip, Completion completion, juce::String& error,
                          StillWanted stillWanted, Analysed analysed, OverrideHook hook)
{
    return start (liveChain, std::make_shared<const Clip> (std::move (clip)), std::move (completion), error,
                  std::move (stillWanted), std::move (analysed), std::move (hook));
}

bool ShadowRender::start (RackChain& liveChain, SharedClip clip, Completion completion, juce::String& error,
                          StillWanted stillWanted, Analysed analysed, OverrideHook hook)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const Clip none;
    if (refuse (error, clip != nullptr ? clip.get() : &none))
        return false;

    const double t0 = nowMs();
    std::unique_ptr<Job> job;
    {
        // While this is set, cancel can only leave its reason and rackClosing its request; both
        // are honoured right after begin.
        syncRunning = true;
        // beginAligned reads the hook from the member, so this capture's hook is lent to it and
        // the earlier one put back.
        auto kept = std::exchange (overrideHook, std::move (hook));
        job = begin (liveChain, std::move (clip), error);
        overrideHook = std::move (kept);
        syncRunning = false;
    }

    if (closeRequested)
    {
        // The prepared job must go first, since close frees the copy it was built on.
        job.reset();
        close();
        error = closingText;
        return false;
    }
    if (pendingCancelReason.isNotEmpty())
    {
        error = std::exchange (pendingCancelReason, {});
        return false;
    }
    if (job == nullptr)
        return false;

    job->completion = std::move (completion);
    job->stillWanted = std::move (stillWanted);
    job->analysed = std::move (analysed);
    // Taken after the preparation, so the 90 s limit counts the render alone.
    job->startTick = counterMs();
    job->messageThreadMs = nowMs() - t0;
    current = std::move (job);
    launch();
    return true;
}

bool ShadowRender::startTask (Task task, Completion completion, juce::String& error, StillWanted stillWanted)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (refuse (error, nullptr))
        return false;

    auto job = std::make_unique<Job> (nullptr);
    job->task = std::move (task);
    job->completion = std::move (completion);
    job->stillWanted = std::move (stillWanted);
    job->clock = options.preciseMs;
    job->startTick = counterMs();
    current = std::move (job);
    launch();
    return true;
}

void ShadowRender::launch()
{
    auto* job = current.get();
    if (! messageThreadMode)
    {
        const auto priority = job->isTask() ? Worker::Priority::normal : Worker::Priority::low;
        std::unique_ptr<Worker> worker;
        bool started = false;
        try
        {
            // The worker keeps the bare pointer. Moving the owning pointer from current to
            // stopping or to an orphan does not move the job itself.
            worker = std::make_unique<Worker> (priority, [job] { workerBody (*job); });
            started = worker->startThread();
        }
        catch (...)
        {
            started = false;
        }
        // A job left without a worker is what timerCallback recognises as one to run in slices.
        if (started)
            job->worker = std::move (worker);
        else
            messageThreadMode = true; // for good: the job renders in slices instead
    }
    // Slices need the next tick soon, whereas a worker is only polled.
    startTimer (messageThreadMode ? 1 : 10);
}

void ShadowRender::runSlice (Job& job)
{
    inSlice = true;
    const double t0 = nowMs();
    double now = t0;
    bool finished = false;
    // Every slice renders at least one block, so a slow plug-in still makes progress; the
    // message thread is back after the block that crossed the slice's length.
    do
    {
        // With blocks of 15 ms the slice goes on after the first and ends after the second, at 30
        // ms.
        finished = job.step (1);
        now = nowMs();
    } while (! finished && ! job.cancel.load() && now - t0 < sliceMs);
    inSlice = false;

    const double length = now - t0;
    job.messageThreadMs += length;
    longestSlice = juce::jmax (longestSlice, length);
    if (finished)
        job.done.store (true);
}

void ShadowRender::timerCallback()
{
    // If messages are handled inside a slice, a nested tick must not step the same job again.
    if (inSlice)
        return;

    // The caller of a stopped job was already answered by cancelWith, so the job is only freed
    // here.
    if (stopping != nullptr && stopping->done.load())
    {
        stopping.reset();
        if (current == nullptr)
            stopTimer();
        // False means the hook destroyed this renderer, so no member may be touched after it.
        if (nothingRuns() && ! notifyIdle())
            return;
    }

    if (current == nullptr)
    {
        // The capture queue sweeps its waiting calls on these ticks.
        if (stopping != nullptr)
            notifyIdle();
        else
            stopTimer();
        return;
    }

    auto& job = *current;
    if (job.stillWanted && ! job.stillWanted())
    {
        cancelWith (unwantedText);
        return;
    }

    // The unsigned difference survives a wrap of the counter: from 0xFFFFFF00 to 0x100 is 512 ms.
    if ((std::uint32_t) (counterMs() - job.startTick) > renderLimitMs)
    {
        cancelWith (limitText (job.isTask()));
        return;
    }

    if (job.worker == nullptr && ! job.done.load())
    {
        runSlice (job);
        // Requests that came in during the slice are served now that the job is off the stack;
        // closing comes before a cancel reason.
        if (closeRequested)
        {
            close();
            return;
        }
        if (pendingCancelReason.isNotEmpty())
        {
            cancelWith (std::exchange (pendingCancelReason, {}));
            return;
        }
    }

    // A job that finished in the slice above is completed in the same tick.
    if (current != nullptr && current->done.load())
        completeCurrent();
}

void ShadowRender::completeCurrent()
{
    // Taken out of current first, so that the completion finds the renderer free and may start the
    // next job.
    auto job = std::move (current);
    // done is the worker body's last step, so this wait is short.
    if (job->worker != nullptr)
        job->worker->join();
    if (stopping == nullptr)
        stopTimer();

    auto error = job->error;
    juce::var result;
    if (! job->isTask() && error.isEmpty())
    {
        const double t = nowMs();
        result = buildResult (*job);
        if (auto* report = result.getDynamicObject())
        {
            if (auto* timing = report->getProperty ("timing_ms").getDynamicObject())
                timing->setProperty ("message_thread", roundTo1 (job->messageThreadMs + nowMs() - t));
        }
        else
        {
            error = unavailableText;
        }
    }

    // The job is freed before its caller hears, and no member is used afterwards, since the
    // completion may destroy the renderer.
    auto completion = std::move (job->completion);
    job.reset();
    if (completion)
        completion (error.isEmpty() ? result : juce::var(), error);
}

void ShadowRender::cancel (const juce::String& reason)
{
    JUCE_ASSERT_MESSAGE_THREAD
    cancelWith (reason);
}

void ShadowRender::cancelWith (const juce::String& reason)
{
    if (current == nullptr)
    {
        // start is still preparing and has no job in current yet, so the reason is kept for it. An
        // empty reason would read as no request at all.
        if (syncRunning && reason.isNotEmpty())
            pendingCancelReason = reason;
        return;
    }

    current->cancel.store (true);
    // The slice further up the stack still uses the job, so it stays where it is and timerCallback
    // cancels it afterwards.
    if (inSlice)
    {
        pendingCancelReason = reason;
        return;
    }

    auto job = std::move (current);
    auto completion = std::move (job->completion);
    job->completion = nullptr;

    // No thread is rendering this job any more, so it can be freed at once.
    if (job->worker == nullptr || job->done.load())
    {
        job.reset();
        if (stopping == nullptr)
            stopTimer();
        auto flag = alive;
        if (completion)
            completion (juce::var(), reason);
        // The completion may have destroyed the renderer or started another job; the hook is due
        // in neither case.
        if (flag->load() && nothingRuns())
            notifyIdle();
        return;
    }

    // The worker finishes its block first; until then the job waits as the stopping job and
    // every request is refused. Its caller hears at once.
    stopping = std::move (job);
    startTimer (10);
    if (completion)
        completion (juce::var(), reason);
}

void ShadowRender::rackClosing()
{
    JUCE_ASSERT_MESSAGE_THREAD
    closing = true;
    onIdle = nullptr;
    if (! syncRunning && ! inSlice)
    {
        close();
        return;
    }
    // start or timerCallback calls close once the running stretch returns.
    closeRequested = true;
    if (current != nullptr)
        current->cancel.store (true);
}

void ShadowRender::close()
{
    closeRequested = false;
    stopTimer();
    cancelWith (closingText);

    if (stopping != nullptr)
    {
        const auto since = counterMs();
        // This blocks the message thread, but for no longer than about closeWaitMs.
        while (! stopping->done.load() && (std::uint32_t) (counterMs() - since) < closeWaitMs)
            juce::Thread::sleep (1);

        if (stopping->done.load())
            stopping.reset();
        else
            handToOrphan();
    }
    releaseCopy();
}

void ShadowRender::handToOrphan()
{
    juce::Logger::writeToLog ("Halvardin: a capture render did not stop within " + juce::String ((int) closeWaitMs)
                              + " ms of the rack closing; its copy of the chain goes once it has");
    if (copy != nullptr)
    {
        // The gate's function holds this renderer, which the copy is about to outlive.
        copy->chain.setCrashGuard (nullptr);
        copy->chain.setLoadGate ({});
    }
    Orphan::adopt (std::move (stopping), std::move (copy));
}

void ShadowRender::releaseCopyIfIdle (bool keep)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! keep && copy != nullptr && ! syncRunning && ! inSlice && current == nullptr && stopping == nullptr)
        releaseCopy();
}

bool ShadowRender::notifyIdle()
{
    auto flag = alive;
    // Called through a copy, so the hook may replace or clear onIdle while it runs.
    if (auto hook = onIdle)
        hook();
    return flag->load();
}
} // namespace morlex
