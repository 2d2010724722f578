#pragma once

#include "catalogue/PresetEntry.h"
#include "measure/capture/ShadowRender.h"
#include "rack/chain/Clip.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace morlex
{
class ToolFrame;
struct RackContext;

/** A call that reads a report of the audio since: it wakes the meters and the slot levels. Message thread. */
void wakeMeters (const RackContext& rack);

/**
    The rack's one capture renderer's waiting line, and what captures keep between calls: the
    frozen captures (at most four, and at most keptAudioBytes of audio with the capture being
    rendered), the answer a render of a frozen capture may be given again, and the preset
    audition in progress. A capture's clip is shared by its request, its render and its frozen
    capture, never copied among them. Calls that need the renderer wait here and run one at a time, in
    arrival order, each answered through its caller's completion; a synchronous capture call
    renders on the renderer's worker too, while the message loop keeps running.

    Owned by the tool dispatcher; message thread only. Its alive flag is the answer to "is the
    rack still there" for whoever waited: a synchronous call, a render's completion, a probe step.
*/
class CaptureQueue final
{
public:
    using Reply = std::function<void (const juce::var&)>;
    using StillWanted = std::function<bool()>;
    /** Starts a queued call of another tool that renders (a probe): true when it took the
        renderer and answers through finishJob, else false with its answer in pending. */
    using Starter = std::function<bool (const juce::var& args, const Reply& reply, const StillWanted& stillWanted,
                                        juce::var& pending)>;

    /** How many frozen captures the rack keeps, and how many seconds a capture takes at most. */
    static constexpr int keptCaptures = 4;
    /** The audio the rack holds for captures, frozen ones and the one being rendered together,
        whatever the rate: past it the oldest frozen captures go. The newest is kept even when it
        alone is larger (30 s at 384 kHz). */
    static constexpr std::size_t keptAudioBytes = std::size_t { 64 } << 20;
    static constexpr int maxCaptureSeconds = 30;
    /** A synchronous capture call stops waiting for its renders after this long. */
    static constexpr std::uint32_t synchronousLimitMs = 60000;

    static constexpr const char* closingText = "the capture measurement was cancelled: the rack is closing";
    static constexpr const char* nobodyWaitingText = "the capture measurement was cancelled: nobody is waiting for it any more";

    explicit CaptureQueue (ToolFrame& frame);
    ~CaptureQueue();

    /** The rack closes: a running render is stopped, every waiting call is answered with the
        closing text, and no completion that comes later touches the queue. */
    void close();

    /** Whether the rack has a renderer to queue for. */
    bool canRender() const noexcept;

    /** Queued calls of this tool are started by starter. */
    void setStarter (const juce::String& tool, Starter starter);

    /** Queues a measure of the capture, an audition or a registered tool's call. */
    void enqueue (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted);

    /** measure {of: "capture"} answered at once; the render runs while the message loop keeps turning. */
    juce::var measureNow (const juce::var& args);

    /** audition_presets answered at once, the same way. */
    juce::var auditionNow (const juce::var& args);

    /** The live capture's {seconds, age_s}. */
    juce::var liveCaptureInfo() const;

    std::shared_ptr<const std::atomic<bool>> aliveFlag() const noexcept { return alive; }

    // for a job that a starter began
    /** Runs one step of the job on the renderer. */
    bool startTask (ShadowRender::Task task, ShadowRender::Completion done, juce::String& error, StillWanted stillWanted);
    /** The job is over: the queue is free again, the caller is answered and the next call starts. */
    void finishJob (const juce::var& answer, const Reply& reply);

    /** Bytes of audio the frozen captures hold now. */
    std::size_t frozenAudioBytes() const noexcept;

    /** A successful answer with the rack revision in its result, when it carries none of its own. */
    juce::var withRevision (const juce::var& answer) const;

    /** The answer for a call whose rack went while it waited (the closing text when reason is empty). */
    static juce::var cancelledResult (const juce::String& reason);

    CaptureQueue (const CaptureQueue&) = delete;
    CaptureQueue& operator= (const CaptureQueue&) = delete;

private:
    /** A call waiting for the renderer. */
    struct PendingCall
    {
        juce::String tool;
        juce::var args;
        Reply completion;
        StillWanted stillWanted;
        std::uint32_t queuedAt = 0;
    };

    /** One capture measurement, shared by the queue, the render's callbacks and its answer. */
    struct CaptureRequest
    {
        SharedClip clip = std::make_shared<const Clip>();
        bool classify = true;
        std::int64_t revision = 0;
        double startedAt = 0.0;
        double copyMs = 0.0;
        juce::String captureId;
        juce::var frozenInfo;
        juce::String reuseKey;
        std::uint64_t fingerprint = 0;
        bool classified = false; // written by the rendering thread, read after the completion
        double classifyMs = 0.0;
        bool froze = false; // the call froze its clip under captureId
    };

    /** Audio kept under a capture id, so that a before and an after hear the same material. */
    struct FrozenCapture
    {
        juce::String id;
        SharedClip clip; // the very clip its freezing render rendered
        juce::String inputHash;
        std::uint32_t takenAt = 0;
    };

    /** A preset audition in progress: the base render, then one render per preset. */
    struct Audition
    {
        int slot = -1;
        std::uint64_t instanceId = 0;
        juce::String plugin;
        std::vector<PresetEntry> presets;
        juce::Array<juce::var> names;
        CaptureRequest request;
        juce::var base;
        juce::Array<juce::var> results;
        int index = 0;

        /** Loads the preset named at index into the chain it is given; empty when it cannot be heard. */
        ShadowRender::OverrideHook nextPreset (juce::var& entry) const;
        void addResult (juce::var& entry, const juce::var& measurement, const juce::String& error);
        juce::var toJson() const;
    };

    /** The answer a render of a frozen capture may be given again while nothing moved. */
    struct Reuse
    {
        juce::String key;
        std::int64_t revision = 0;
        std::uint64_t fingerprint = 0;
        juce::var answer;
    };

    // the queue
    void runCaptures();
    bool rendererBusy() const;
    void sweepQueue();
    void startQueuedCall (PendingCall& call);
    bool startCapture (PendingCall& call, juce::var& pending, juce::String& errorText);
    juce::var renderNow (const SharedClip& clip, ShadowRender::OverrideHook hook, juce::String& errorText, bool& gone);

    // the capture measurement, its answer and frozen captures
    /** Why the capture arguments are refused on their own; "" when they are not. */
    static juce::String argumentsRefusal (const juce::var& args);
    juce::var prepareCapture (const juce::var& args, CaptureRequest& request);
    void keepFrozen (const CaptureRequest& request);
    void giveUpFrozen (const CaptureRequest& request);
    juce::var resolveFrozenCapture (const juce::var& args) const;
    const FrozenCapture* findFrozen (const juce::String& id) const;
    /** Lets the oldest frozen captures but keepId go until the given bytes fit beside the rest. */
    void makeRoomFor (std::size_t bytes, const juce::String& keepId);
    juce::var finishCapture (CaptureRequest& request, const juce::var& result, const juce::String& errorText);
    juce::var captureInfo (const FrozenCapture& frozen) const;

    // the audition
    juce::var prepareAudition (const juce::var& args, Audition& audition);
    bool continueAudition (std::shared_ptr<Audition> audition, Reply completion, StillWanted stillWanted, juce::var& answer);
    void auditionRendered (std::shared_ptr<Audition> audition, juce::var entry, bool forPreset, Reply completion,
                           StillWanted stillWanted, const juce::var& result, const juce::String& errorText);
    juce::var renderAudition (Audition& audition);

    ToolFrame& frame;
    const RackContext& rack;
    std::deque<PendingCall> captureQueue;
    std::map<juce::String, Starter> starters;
    bool busy = false;        // the queue handed a render to the renderer and has not answered it yet
    bool syncWaiting = false; // a synchronous capture call waits for its render
    bool closing = false;
    Reuse reuse;
    std::deque<FrozenCapture> frozenCaptures;
    int freezeCounter = 0;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};
} // namespace morlex
