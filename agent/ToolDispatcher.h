#pragma once

#include "agent/BeforeState.h"
#include "agent/ChainStateCache.h"
#include "agent/ChangeStep.h"
#include "agent/PluginLookup.h"
#include "agent/RackContext.h"
#include "agent/ToolFrame.h"
#include "agent/tools/ScanPlugins.h"
#include "rack/chain/RackChain.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace morlex
{
class CaptureQueue;
class DescribePlugin;
struct ToolKit;
struct ToolRow;

/**
    The one door through which every tool reaches the rack: the chat engine's tool commands,
    the hub's tool calls and the rack window's calls. It routes each call to its tool's row of
    the tool table, runs it under the revision rule and wraps its answer in the result envelope;
    a call that changes the rack runs inside its ChangeStep and lends the BeforeState the rack
    it left. It also notes the rack events the processor's timer sees (an edit by hand, a slot
    bypassed for bad audio, a project restore). The tools keep their own state: the capture
    queue, the scan job and the probes.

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

    /** Whether callAsync queues the call behind the rack's one capture renderer. */
    bool isCaptureCall (const juce::String& tool, const juce::var& args) const;

    /** Whether the call changes the rack, as the tool table says for these arguments: it runs
        under the revision rule and the bookkeeping of a change. Any thread. */
    static bool changesChain (const juce::String& tool, const juce::var& args);

    /** A measure whose arguments are an object with a string of that, trimmed, is "capture" in any case. Any thread. */
    static bool isCaptureMeasure (const juce::String& tool, const juce::var& args);

    /** The scan job's {done, total}, and the window state's scan member {done, total, running}. */
    juce::var scanProgress() const { return scans->progress(); }
    juce::var scanState() const { return scans->state(); }

    /** The processor's timer: reloads the catalogue once the scan job has written it anew. */
    void refreshCatalogue() { scans->refreshCatalogue(); }

    const RackContext& context() const noexcept { return rackContext; }

    // The rack events of the processor's timer (RackEvents.cpp)
    /** A slot was bypassed for putting out invalid audio, or for throwing while it processed audio. */
    void noteAutoBypass (std::uint64_t instanceId, RackChain::Incident incident = RackChain::Incident::invalidAudio);

    /** A parameter of a hosted plug-in was changed by hand in its own window. */
    void noteManualEdit (std::uint64_t instanceId);

    /** The rack changed outside the tools (a project restore). */
    void noteChainChanged();

private:
    static constexpr const char* busyText =
        "busy: another change to the rack is still being made; call chain_state and try again";

    // ToolFrame
    ToolFrame& asFrame() noexcept { return *this; }
    const RackContext& rack() const noexcept override { return rackContext; }
    std::int64_t revision() const noexcept override { return rackRevision; }
    std::uint64_t beginStep (const juce::String& label) override;
    bool stepStillValid (std::uint64_t step, const std::vector<std::uint64_t>& instanceIds) const override;

    // the frame
    juce::String revisionRefusal (const juce::var& args) const;
    juce::var dispatch (const ToolRow* row, const juce::String& tool, const juce::var& args);
    void finishChange (const ToolRow& row, const juce::String& tool, const juce::var& args, juce::var& answer,
                       const ChangeStep& step, bool applied);
    void envelope (const ToolRow& row, const juce::var& args, juce::var& answer) const;
    void bumpRevision();
    void rememberBefore() { before.remember(); }

    // rack events
    void noteRackEvent (std::uint64_t instanceId, const juce::String& key, const juce::String& text,
                        const juce::String& source);
    juce::String pluginNameOf (std::uint64_t instanceId) const;

    RackContext rackContext;
    std::int64_t rackRevision = 1;
    BeforeState before { rackContext };
    ChainStateCache chainStateCache;
    CallFlags flags;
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
