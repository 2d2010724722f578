#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace morlex
{
/**
    Deletes a hosted plug-in instance. A VST3 plug-in may ask the host for a restart (a new
    latency, new parameters) from a thread of its own; the framework posts that restart to the
    message loop and runs it on the instance later, and the plug-in may keep the host's side
    alive past the instance, so a restart still queued would reach a deleted instance. On the
    message thread a VST3 instance is therefore deleted only after every message posted before
    it, and a short grace after it, has run; anywhere else it is deleted at once, as before.
    What is still waiting when the framework shuts down is deleted then. Any thread.
*/
struct HostedInstanceDeleter
{
    HostedInstanceDeleter() noexcept = default;
    template <typename Other>
    HostedInstanceDeleter (const std::default_delete<Other>&) noexcept {} // NOLINT: adopts a plain unique_ptr

    void operator() (juce::AudioPluginInstance* instance) const noexcept;
};

/** Every hosted instance the rack, its copies and the tools own. */
using HostedInstance = std::unique_ptr<juce::AudioPluginInstance, HostedInstanceDeleter>;
} // namespace morlex
