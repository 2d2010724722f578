#pragma once

#include "agent/ChainStateCache.h"
#include "agent/RackContext.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/PresetEntry.h"
#include "rack/chain/Clip.h"
#include "rack/chain/RackChain.h"
#include "rack/state/ChainSnapshot.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace morlex
{
/**
    The one door through which every tool reaches the rack: the chat engine's tool commands,
    the hub's tool calls and the rack window's calls. It runs each tool under the revision
    rule, wraps its answer in the result envelope, and does the bookkeeping around every call
    that changes the rack: the undo history step, the activity lines, the project state and
    the before-state the next step starts from. It also notes the rack events the processor's
    timer sees (an edit by hand, a slot bypassed for bad audio, a project restore).

    One per RackProcessor, made with its RackContext. Message thread only; it takes no lock
    of its own.
*/
class ToolDispatcher final
{
public:
    using Reply = std::function<void (const juce::var&)>;
    using StillWanted = std::function<bool()>;

    /** One activity line built for a finished call. */
    struct ActivityLine
    {
        juce::String text;
        int slot = -1;
        std::uint64_t instanceId = 0;
    };

    // message thread
    explicit ToolDispatcher (RackContext context);
    ~ToolDispatcher();

    /** Runs one tool now; the result is a tool result object ({ok, result} or {ok, error}). */
    juce::var call (const juce::String& tool, const juce::var& args);

    /** Runs the tool and answers through reply (an empty reply drops the answer); may answer before it returns. */
    void callAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted);

    /** The chain_state object: cached, rebuilt only when something it shows changed; each caller gets its own copy. */
    juce::var chainState();

    /** The rack revision: rises by one with every change a tool or a rack event makes; starts at 1. */
    std::int64_t getRevision() const noexcept { return revision; }

    /** A slot was bypassed for putting out invalid audio, or for throwing while it processed audio. */
    void noteAutoBypass (std::uint64_t instanceId, RackChain::Incident incident = RackChain::Incident::invalidAudio);

    /** A parameter of a hosted plug-in was changed by hand in its own window. */
    void noteManualEdit (std::uint64_t instanceId);

    /** The rack changed outside the tools (a project restore). */
    void noteChainChanged();

    /** Lets the catalogue reload lists that another rack rewrote. */
    void refreshCatalogue();

    const RackContext& context() const noexcept { return rack; }

    /** The background scan's {done, total}; both 0 before the first scan. */
    juce::var scanProgress() const;
    /** The same with running: this rack's scan runs, or another rack of this process scans the same data folder. */
    juce::var scanState() const;

    // any thread
    /** The embedded tool schema text, the same on every call. */
    static juce::String schema();
    /** The same schema parsed once, for readers that look tools up in it. */
    static const juce::var& schemaJson();

    static juce::var ok (const juce::var& result);
    static juce::var error (const juce::String& message);

    /** Whether a call counts as changing the rack: it runs under the revision rule and its bookkeeping. */
    static bool changesChain (const juce::String& tool, const juce::var& args);

    /** The parameters a preset changed: entries of the after list that are new or whose text or value moved. */
    static std::vector<ParamAccess::ParamInfo> changedParams (const std::vector<ParamAccess::ParamInfo>& beforeLoad,
                                                              const std::vector<ParamAccess::ParamInfo>& afterLoad);

    /** A measure of the capture: its answer carries the revision its capture was cut at. */
    static bool isCaptureMeasure (const juce::String& tool, const juce::var& args);

    /** Whether callAsync queues the call behind the rack's one capture renderer. */
    bool isCaptureCall (const juce::String& tool, const juce::var& args) const;

    /** The preset audition's figures of a render P against the base render B. */
    static juce::var meterFiguresJson (const juce::var& preset, const juce::var& base);

    /** The answer for a call whose dispatcher no longer exists (the closing text when reason is empty). */
    static juce::var cancelledResult (const juce::String& reason);

    /** How many frozen captures the rack keeps, and how many seconds a capture takes at most. */
    static constexpr int keptCaptures = 4;
    static constexpr int maxCaptureSeconds = 30;
    /** A synchronous capture call stops waiting for its renders after this long. */
    static constexpr std::uint32_t synchronousLimitMs = 60000;

private:
    static constexpr const char* chainChangedText = "the chain changed during this call; read chain_state and try again";
    static constexpr const char* closingText = "the capture measurement was cancelled: the rack is closing";
    static constexpr const char* nobodyWaitingText = "the capture measurement was cancelled: nobody is waiting for it any more";

    /** The rack as the last change left it, so that the next step need not capture it again. */
    struct BeforeState
    {
        ChainSnapshot snapshot;
        bool held = false;
        std::uint64_t token = 0;
    };

    /** A call waiting in the capture queue. */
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
        Clip clip;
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
    };

    /** Audio kept under a capture id, so that a before and an after hear the same material. */
    struct FrozenCapture
    {
        juce::String id;
        Clip clip;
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
        std::function<juce::String (RackChain&)> nextPreset (juce::var& entry) const;
        void addResult (juce::var& entry, const juce::var& measurement, const juce::String& error);
        juce::var toJson() const;
    };

    using AnalysedHook = std::function<void (const Clip&, juce::DynamicObject&)>;
    using OverrideHook = std::function<juce::String (RackChain&)>;

    // the frame
    juce::var dispatch (const juce::String& tool, const juce::var& args);
    juce::var runHandler (const juce::String& tool, const juce::var& args);
    void bumpRevision();
    void finishChange (const juce::String& tool, const juce::var& args, juce::var& result,
                       const std::vector<RackChain::SlotInfo>& before, bool appliedSomething);

    // history steps and the before-state
    std::uint64_t beginStep (const juce::String& label);
    bool stepStillValid (std::uint64_t step, const std::vector<std::uint64_t>& instanceIds) const;
    void rememberBefore();
    void rememberSnapshot (const ChainSnapshot& snapshot);
    void noteRackEvent (std::uint64_t instanceId, const juce::String& key, const juce::String& text,
                        const juce::String& source);
    juce::String pluginNameOf (std::uint64_t instanceId) const;

    // activity lines
    std::vector<ActivityLine> activityLines (const juce::String& tool, const juce::var& args, const juce::var& result,
                                             const std::vector<RackChain::SlotInfo>& before) const;
    ActivityLine lineForBeforeSlot (const std::vector<RackChain::SlotInfo>& before, int index) const;

    // chain_state
    ChainStateCache::Inputs readChainStateInputs() const;
    juce::var buildChainState (const ChainStateCache::Inputs& inputs) const;

    // catalogue plug-ins named by their id
    std::optional<juce::PluginDescription> findPlugin (const juce::String& pluginId) const;
    juce::String refusalFor (const juce::PluginDescription& description) const;
    juce::String applyForce (const juce::PluginDescription& description, const juce::var& args) const;
    std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::PluginDescription& description,
                                                               juce::String& error) const;
    /** The usable catalogue plug-in the args' plugin_id names; else nothing, with failure the error answer. */
    std::optional<juce::PluginDescription> pluginNamedIn (const juce::var& args, juce::String& pluginId,
                                                         juce::var& failure) const;
    /** The rack's own instance of the plug-in when a slot holds it loaded, else a fresh one owned by
        temporary; null with the reason in failure when neither can be had. */
    juce::AudioPluginInstance* instanceToRead (const juce::PluginDescription& description, const juce::var& args,
                                               std::unique_ptr<juce::AudioPluginInstance>& temporary,
                                               juce::String& failure) const;

    // describe_plugin and the parameter probe
    class Probe;
    juce::var describePlugin (const juce::var& args);
    juce::var describePlugin (const juce::var& args, std::shared_ptr<Probe>* probeSlot);
    std::shared_ptr<Probe> makeProbe (const juce::PluginDescription& description, juce::String& error) const;
    juce::var probeNow (const juce::PluginDescription& description, juce::String& error) const;
    static juce::var finishProbe (const juce::var& describeResult, const juce::String& error);
    bool continueProbe (std::shared_ptr<Probe> probe, juce::var describeResult, Reply completion, StillWanted stillWanted,
                        juce::String& error);

    // the tools
    juce::var loadPlugin (const juce::var& args);
    juce::var loadHeldSlot (const juce::var& args);
    bool placeLoadedSlot (RackChain::SlotPtr slot, std::uint64_t step, std::uint64_t replaceId, std::uint64_t& newId);
    class ScanJob;
    juce::var scanPlugins (const juce::var& args);
    juce::var listPresets (const juce::var& args);
    juce::var loadPreset (const juce::var& args);
    juce::var saveRackPreset (const juce::var& args);
    juce::var listRackPresets (const juce::var& args);
    juce::var loadRackPreset (const juce::var& args);
    juce::var measure (const juce::var& args);
    juce::var auditionPresets (const juce::var& args);

    // captures: the queue, the measurement and its answer, the audition
    void runCaptures();
    bool rendererBusy() const;
    void sweepQueue();
    void startQueuedCall (PendingCall& call);
    juce::var withRevision (const juce::var& answer) const;
    juce::var measureCaptureNow (const juce::var& args);
    juce::var prepareCapture (const juce::var& args, CaptureRequest& request);
    juce::var resolveFrozenCapture (const juce::var& args) const;
    const FrozenCapture* findFrozen (const juce::String& id) const;
    juce::var finishCapture (CaptureRequest& request, const juce::var& result, const juce::String& errorText);
    juce::var captureInfo (const FrozenCapture& frozen) const;
    juce::var liveCaptureInfo() const;
    void wakeMeters();
    juce::var prepareAudition (const juce::var& args, Audition& audition);
    bool continueAudition (std::shared_ptr<Audition> audition, Reply completion, StillWanted stillWanted, juce::var& answer);
    void auditionRendered (std::shared_ptr<Audition> audition, juce::var entry, bool forPreset, Reply completion,
                           StillWanted stillWanted, const juce::var& result, const juce::String& errorText);
    juce::var auditionNow (Audition& audition);
    void forgetAuditionedCopy();
    void releaseAuditionedCopy();
    juce::var renderNow (const Clip& clip, OverrideHook hook, juce::String& errorText, bool& gone);
    juce::var chainEdit (const juce::var& args);
    juce::var getParams (const juce::var& args);
    juce::var setParams (const juce::var& args);
    juce::var undo (const juce::var& args);
    juce::var redo (const juce::var& args);
    juce::var stepHistory (const juce::var& args, bool forward);
    juce::String checkExpectStep (const juce::var& args, std::uint64_t nextStep, const juce::String& word) const;
    juce::String heldSlotNote (int slot) const;
    juce::String checkParamSlot (const juce::var& args, int& slot) const;
    void touchCompanionSwitches (juce::AudioProcessor& instance, const std::vector<int>& touched);

    std::int64_t revision = 1;
    BeforeState before;
    ChainStateCache chainStateCache;
    std::uint64_t currentStep = 0; // the history step the running call opened, 0 when none

    // the capture reuse state, the capture queue and the frozen captures
    juce::String reuseKey;
    std::int64_t reuseRevision = 0;
    std::uint64_t reuseFingerprint = 0;
    juce::var reuseResult;
    std::deque<PendingCall> captureQueue;
    bool busy = false;       // the queue handed a render to the renderer and has not answered it yet
    bool syncWaiting = false; // a synchronous capture call waits for its render
    bool closing = false;
    bool copyHeardPresets = false; // the renderer's copy still holds what an audition loaded
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::deque<FrozenCapture> frozenCaptures;
    int freezeCounter = 0;
    RackContext rack;
    std::unique_ptr<ScanJob> scanJob; // last: destroyed first, its thread stopped before anything it reads goes

    JUCE_DECLARE_NON_COPYABLE (ToolDispatcher)
};
} // namespace morlex
