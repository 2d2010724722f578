#pragma once

#include "agent/RackContext.h"
#include "rack/chain/RackChain.h"

#include <cstdint>
#include <functional>

namespace morlex
{
/**
    Carries out the tools that the chat engine, the hub and the rack's window call, and keeps
    the rack revision that every tool result carries. One per RackProcessor, made with its
    RackContext; message thread only.

    This build keeps what the processor relies on: the revision counter, the activity lines
    of the events the processor's timer reports (a hand edit, a slot bypassed for invalid
    audio, a rack changed by a restore), the catalogue refresh and the call entry points.
    The tools themselves, their history steps, the capture queue and the scan job are not
    built yet: every tool name is answered "unknown tool: <name>".
*/
class ToolDispatcher final
{
public:
    using Reply = std::function<void (const juce::var&)>;
    using StillWanted = std::function<bool()>;

    explicit ToolDispatcher (RackContext context);
    ~ToolDispatcher();

    /** Rises by one with every change a tool or a rack event makes; starts at 1. */
    std::int64_t revision = 1;

    // message thread
    /** Runs one tool now; the result is a tool result object. */
    juce::var call (const juce::String& tool, const juce::var& args);

    /** Runs the tool and answers through reply, which always gets a tool result. */
    void callAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted);

    /** A slot was bypassed for putting out invalid audio, or for throwing while it processed audio. */
    void noteAutoBypass (std::uint64_t instanceId, RackChain::Incident incident = RackChain::Incident::invalidAudio);

    /** A parameter of a hosted plug-in was changed by hand in its own window. */
    void noteManualEdit (std::uint64_t instanceId);

    /** The rack changed outside the tools (a project restore). */
    void noteChainChanged();

    /** Lets the catalogue reload lists that another rack rewrote. */
    void refreshCatalogue();

    const RackContext& context() const noexcept { return rack; }

private:
    juce::var errorResult (const juce::String& message) const;
    void noteRackEvent (std::uint64_t instanceId, const juce::String& key, const juce::String& text,
                        const juce::String& source);
    juce::String pluginNameOf (std::uint64_t instanceId) const;

    RackContext rack;

    JUCE_DECLARE_NON_COPYABLE (ToolDispatcher)
};
} // namespace morlex
