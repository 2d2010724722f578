#pragma once

#include "agent/tools/CaptureQueue.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace morlex
{
class ParameterProbe;
class PluginLookup;
class ToolFrame;

/**
    describe_plugin: the compact description of one catalogue plug-in from which its card is
    built, and on request what each of its parameters was measured to do. A probe that has to
    be rendered waits in the capture queue, whose renderer runs its steps one by one; one run at
    once is worked off on the message thread. Owned by the tool dispatcher; message thread.
*/
class DescribePlugin final
{
public:
    DescribePlugin (ToolFrame& frame, const PluginLookup& lookup, CaptureQueue& captures);

    /** The call answered at once. */
    juce::var call (const juce::var& args);

    /** Whether the call asks for a probe that is not stored yet, so that it waits for the renderer. */
    bool needsRender (const juce::var& args) const;

    DescribePlugin (const DescribePlugin&) = delete;
    DescribePlugin& operator= (const DescribePlugin&) = delete;

private:
    juce::var describe (const juce::var& args, std::shared_ptr<ParameterProbe>* probeSlot);
    bool startQueued (const juce::var& args, const CaptureQueue::Reply& reply, const CaptureQueue::StillWanted& stillWanted,
                      juce::var& pending);
    bool continueProbe (std::shared_ptr<ParameterProbe> probe, juce::var describeResult, CaptureQueue::Reply completion,
                        CaptureQueue::StillWanted stillWanted, juce::String& errorText);
    static juce::var finishProbe (const juce::var& describeResult, const juce::String& errorText);

    ToolFrame& frame;
    const PluginLookup& lookup;
    CaptureQueue& captures;
};
} // namespace morlex
