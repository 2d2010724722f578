#pragma once

#include "agent/ChainStateCache.h"
#include "agent/PluginLookup.h"
#include "agent/RackContext.h"
#include "agent/ToolFrame.h"
#include "rack/chain/RackChain.h"
#include "rack/state/ChainSnapshot.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace morlex
{
class CaptureQueue;
class DescribePlugin;
class ScanPlugins;
struct ToolKit;
struct ToolRow;

/**
    The one door through which every tool reaches the rack: the chat engine's tool commands,
    the hub's tool calls and the rack window's calls. It routes each call to its tool, runs it
    under the revision rule, wraps its answer in the result envelope, and does the bookkeeping
    around every call that changes the rack: the undo history step, the activity lines, the
    project state and the before-state the next step starts from. It also notes the rack events
    the processor's timer sees (an edit by hand, a slot bypassed for bad audio, a project restore).
    The tools keep their own state: the capture queue, the scan job and the probes.

    One per RackProcessor, made with its RackContext. Message thread only; it takes no lock
    of its own.
*/
class ToolDispatcher final : private ToolFrame
{
public:
    using Reply = std::function<void (const juce::var&)>;
    using StillWanted = std::function<bool()>;

    // message thread
    explicit ToolDispatcher (RackContext context);
    ~ToolDispatcher() override;

    /** Runs one tool now; the result is a tool result object ({ok, result} or {ok, error}). */
    juce::var call (const juce::String& tool, const juce::var& args);

    /** Runs the tool and answers through reply (an empty reply drops the answer); may answer before it returns. */
    void callAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted);

    /** The chain_state object: cached, rebuilt only when something it shows changed; each caller gets its own copy. */
    juce::var chainState() override;

    /** The rack revision: rises by one with every change a tool or a rack event makes; starts at 1. */
    std::int64_t getRevision() const noexcept { return rackRevision; }

    /** A slot was bypassed for putting out invalid audio, or for throwing while it processed audio. */
    void noteAutoBypass (std::uint64_t instanceId, RackChain::Incident incident = RackChain::Incident::invalidAudio);

    /** A parameter of a hosted plug-in was changed by hand in its own window. */
    void noteManualEdit (std::uint64_t instanceId);

    /** The rack changed outside the tools (a project restore). */
    void noteChainChanged();

    /** Lets the catalogue reload lists that another rack rewrote. */
    void refreshCatalogue();

    const RackContext& context() const noexcept { return rackContext; }

    /** The background scan's {done, total}; both 0 before the first scan. */
    juce::var scanProgress() const;
    /** The same with running: this rack's scan runs, or another rack of this process scans the same data folder. */
    juce::var scanState() const;

    /** Whether callAsync queues the call behind the rack's one capture renderer. */
    bool isCaptureCall (const juce::String& tool, const juce::var& args) const;

private:
    static constexpr const char* busyText =
        "busy: another change to the rack is still being made; call chain_state and try again";

    /** The rack as the last change left it, so that the next step need not capture it again. */
    struct BeforeState
    {
        ChainSnapshot snapshot;
        bool held = false;
        std::uint64_t token = 0;
    };

    // ToolFrame
    ToolFrame& asFrame() noexcept { return *this; }
    const RackContext& rack() const noexcept override { return rackContext; }
    std::int64_t revision() const noexcept override { return rackRevision; }
    std::uint64_t beginStep (const juce::String& label) override;
    bool stepStillValid (std::uint64_t step, const std::vector<std::uint64_t>& instanceIds) const override;

    // the frame
    juce::var dispatch (const juce::String& tool, const juce::var& args);
    juce::var route (const juce::String& tool, const juce::var& args);
    void bumpRevision();
    void finishChange (const ToolRow& row, const juce::String& tool, const juce::var& args, juce::var& result,
                       const std::vector<RackChain::SlotInfo>& before, bool mutating, bool appliedSomething);

    // history steps, the before-state and rack events
    void rememberBefore();
    void rememberSnapshot (const ChainSnapshot& snapshot);
    void noteRackEvent (std::uint64_t instanceId, const juce::String& key, const juce::String& text,
                        const juce::String& source);
    juce::String pluginNameOf (std::uint64_t instanceId) const;

    RackContext rackContext;
    std::int64_t rackRevision = 1;
    BeforeState before;
    ChainStateCache chainStateCache;
    std::uint64_t currentStep = 0; // the history step the running call opened, 0 when none
    bool changing = false;         // a call that changes the rack runs, until its bookkeeping is done
    PluginLookup lookup { rackContext };

    // The tools that keep state of their own. The scan job goes first, its thread stopped
    // before anything it reads goes; the capture queue answers what waits in it as it goes.
    std::unique_ptr<CaptureQueue> captures;
    std::unique_ptr<DescribePlugin> describer;
    std::unique_ptr<ScanPlugins> scans;
    std::unique_ptr<ToolKit> kit; // what the tools' handlers run with

    JUCE_DECLARE_NON_COPYABLE (ToolDispatcher)
};
} // namespace morlex
