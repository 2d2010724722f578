#pragma once

#include "rack/chain/Clip.h"
#include "platform/Clock.h"
#include "rack/state/ChainSnapshot.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace morlex
{
class CrashGuard;
class RackChain;

/**
    The rack's capture renderer: renders a clip of audio the host already played offline
    through a private copy of the chain, with meters and per-slot taps of its own, and answers
    the capture result. It also runs measuring tasks (a probe of one plug-in) under the same
    rules. One belongs to each RackProcessor, which hands it the crash guard, tells it when the
    rack closes and lets it drop the copy while the rack is idle.

    One job exists at a time. A job renders on its own worker thread ("Halvardin capture
    render") while a message-thread timer watches it, or, in message-thread mode
    (MORLEX_MEASURE_ON_MESSAGE_THREAD=1, or when no worker can be started), on the message
    thread in slices of at most about 20 ms. A render may last 90 s. A worker is never killed:
    one that does not stop within 250 ms of the rack closing goes on in a self-deleting orphan
    that keeps this library loaded until it is done.

    Every operation is called on the message thread; completions and the idle hook are called
    there too. Only `Analysed` runs on the rendering thread.
*/
class ShadowRender final : private juce::Timer
{
public:
    /** Called once on the message thread: the capture result (or the task's void) and "", or void and the error. */
    using Completion = std::function<void (const juce::var& result, const juce::String& error)>;
    /** Asked on every timer tick; false cancels the job. */
    using StillWanted = std::function<bool()>;
    /** Called by the rendering thread with the clip and the report right after it was built. */
    using Analysed = std::function<void (const Clip& clip, juce::DynamicObject& result)>;
    /** Applied to the copy's chain before a capture renders (a preset audition); a text refuses it. */
    using OverrideHook = std::function<juce::String (RackChain& copy)>;
    /** A measuring task, run on the rendering thread; it watches cancel and returns when asked. */
    using Task = std::function<void (const std::atomic<bool>& cancel)>;

    static constexpr std::uint32_t renderLimitMs = 90000;
    static constexpr std::uint32_t closeWaitMs = 250;
    static constexpr double sliceMs = 20.0;
    static constexpr std::size_t workerStackBytes = 8u * 1024u * 1024u;

    struct Options
    {
        /** Its counter times the 90 s limit and the 250 ms wait at close. */
        Clock clock = Clock::system();
        /** Fractional milliseconds for timings, slices and the worker's raise; the framework's high-resolution counter when empty. */
        std::function<double()> preciseMs;
    };

    /** Reads MORLEX_MEASURE_ON_MESSAGE_THREAD: exactly "1" renders on the message thread. */
    explicit ShadowRender (juce::AudioPluginFormatManager& formats);
    ShadowRender (juce::AudioPluginFormatManager& formats, Options options);
    ~ShadowRender() override;

    // message thread --------------------------------------------------------------------
    /** Stored and handed to the chain copy; null detaches it (the processor's shutdown). */
    void setCrashGuard (CrashGuard* guard);
    CrashGuard* getCrashGuard() const noexcept { return crashGuard; }

    /** Replaces the hook called whenever nothing runs any more; an empty one removes it. */
    void setOnIdle (std::function<void()> hook);

    /**
        Starts an asynchronous capture of the clip as the live chain sounds now. False with
        the reason in error when refused or when the copy could not be brought in line; the
        completion is then never called. overrideHook is applied to the copy for this capture
        only. The job shares the clip, which nobody may change while it renders.
    */
    bool start (RackChain& liveChain, SharedClip clip, Completion completion, juce::String& error,
                StillWanted stillWanted = {}, Analysed analysed = {}, OverrideHook overrideHook = {});
    /** The same for a clip of its own. */
    bool start (RackChain& liveChain, Clip clip, Completion completion, juce::String& error,
                StillWanted stillWanted = {}, Analysed analysed = {}, OverrideHook overrideHook = {});

    /** Runs a measuring task as a job, under the same refusals and limits as a capture. */
    bool startTask (Task task, Completion completion, juce::String& error, StillWanted stillWanted = {});

    /** Stops the running job, whose completion receives void and the reason at once. */
    void cancel (const juce::String& reason);

    /** The rack is closing: every later request is refused and a running job is stopped. */
    void rackClosing();

    /** Frees the chain copy when keep is false and nothing runs. */
    void releaseCopyIfIdle (bool keep);

    // message thread: reads ------------------------------------------------------------
    bool isClosing() const noexcept { return closing; }
    bool measuresOnMessageThread() const noexcept { return messageThreadMode; }
    /** A request now would be refused as already running. */
    bool isBusy() const noexcept;
    bool hasCopy() const noexcept { return copy != nullptr; }
    /** The copy's chain while one exists, else null; never touch it while a job runs. */
    RackChain* copyChain() const noexcept;
    /** The longest message-thread slice so far, in milliseconds (diagnostics). */
    double longestSliceMs() const noexcept { return longestSlice; }

    /** Orphans of any renderer that still wait for their worker (process-wide). */
    static int liveOrphanCount() noexcept;

    ShadowRender (const ShadowRender&) = delete;
    ShadowRender& operator= (const ShadowRender&) = delete;

private:
    class ChainCopy;
    class Job;
    class Worker;
    class Orphan;

    void timerCallback() override;

    // requests and jobs
    bool refuse (juce::String& error, const Clip* clip) const;
    std::unique_ptr<Job> begin (RackChain& liveChain, SharedClip clip, juce::String& error);
    std::unique_ptr<Job> beginAligned (RackChain& liveChain, SharedClip clip, juce::String& error);
    void launch();
    /** The worker's part of a job; it touches the job alone, so it may outlive its renderer. */
    static void workerBody (Job& job);
    void runSlice (Job& job);
    void completeCurrent();
    void cancelWith (const juce::String& reason);
    void close();
    void handToOrphan();
    bool nothingRuns() const noexcept;
    bool notifyIdle();

    // the chain copy
    juce::String suspectSkipReason (const juce::PluginDescription& description) const;
    void forgetHookedSlots();
    void slotNotes (juce::StringArray& notes) const;
    void releaseCopy();

    // the result
    juce::var buildResult (Job& job) const;

    double nowMs() const;
    std::uint32_t counterMs() const;

    OverrideHook overrideHook;
    juce::AudioPluginFormatManager& formatManager;
    CrashGuard* crashGuard = nullptr;
    juce::StringArray liveLoadedIds;
    std::unique_ptr<ChainCopy> copy;
    double preparedRate = 0.0;
    ChainSnapshot liveSnapshot;
    bool hasLiveSnapshot = false;
    ChainSnapshot copySnapshot;
    std::map<std::uint64_t, std::uint64_t> idMap;
    bool syncRunning = false;
    bool inSlice = false;
    bool closing = false;
    juce::String pendingCancelReason;
    bool closeRequested = false;
    bool messageThreadMode = false;
    std::unique_ptr<Job> current;
    std::unique_ptr<Job> stopping;
    std::function<void()> onIdle;
    std::shared_ptr<std::atomic<bool>> alive;
    Options options;
    double longestSlice = 0.0;
};
} // namespace morlex
