#pragma once

#include "measure/capture/CaptureRender.h"
#include "measure/capture/ShadowRender.h"
#include "measure/capture/SlotTaps.h"

#include <atomic>
#include <memory>

namespace morlex
{
/**
    One capture or measuring task: the clip and its render state, the report once rendered,
    the timings and the callbacks. Owned by its ShadowRender (current or stopping) or, after a
    close that its worker outlived, by an orphan; never shared. While a worker runs, only the
    worker touches the render state; the message thread reads the two flags alone until done.
*/
class ShadowRender::Job final
{
public:
    /** A capture of that live chain (null for a task). */
    explicit Job (const RackChain* liveChain);
    ~Job();

    bool isTask() const noexcept { return static_cast<bool> (task); }

    // the rendering thread --------------------------------------------------------------
    /** At most maxBlocks blocks, or the whole task; true when nothing is left to do. A task's
        or a plug-in's exception becomes the error and ends the job. */
    bool step (int maxBlocks);
    /** renderStep with a plug-in's exception turned into the error. */
    bool renderGuarded (int maxBlocks);
    /** At most maxBlocks blocks; once the clip is rendered, the reports. Exceptions pass. */
    bool renderStep (int maxBlocks);
    /** Flush and clip samples rendered so far, in seconds of the clip's rate. */
    double renderedSeconds() const noexcept;

    const RackChain* const liveChain;
    /** Never null: a task's is empty. Shared with whoever made the capture. */
    SharedClip clip = std::make_shared<const Clip>();
    std::int64_t revision = 0;
    std::uint64_t paramFingerprint = 0;
    juce::StringArray restoreErrors;
    double prepareMs = 0.0, stateSnapshotMs = 0.0, restoreMs = 0.0, prepareNowMs = 0.0, analysisMs = 0.0;
    double renderStart = 0.0, renderEnd = 0.0;
    double workerRaisedAt = -1.0;
    double messageThreadMs = 0.0;
    SlotTaps taps;
    std::unique_ptr<CaptureRender> render;
    juce::var result;
    juce::var slots;
    std::atomic<bool> cancel { false };
    std::atomic<bool> done { false };
    juce::String error;
    std::unique_ptr<Worker> worker;
    Completion completion;
    StillWanted stillWanted;
    Analysed analysed;
    Task task;
    std::uint32_t startTick = 0;

    /** The copy's meters the render reports from; null for a task. */
    Meters* meters = nullptr;
    /** The clock the timings read (the renderer's). */
    std::function<double()> clock;

    Job (const Job&) = delete;
    Job& operator= (const Job&) = delete;
};
} // namespace morlex
