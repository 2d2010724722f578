#pragma once

#include "agent/RackContext.h"
#include "catalogue/HostedInstance.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace morlex
{
/**
    A catalogue plug-in named by its id, as the tools take it: the lookup, the standing
    refusals, the crash-suspect gate, fresh instances made under the crash guard's load record,
    and the instance a tool reads. Owned by the tool dispatcher; message thread.
*/
class PluginLookup final
{
public:
    explicit PluginLookup (const RackContext& context) : rack (context) {}

    /** The catalogue's plug-in whose file or identifier string is pluginId. */
    std::optional<juce::PluginDescription> findPlugin (const juce::String& pluginId) const;

    /** The usable catalogue plug-in the args' plugin_id names; else nothing, with failure the error answer. */
    std::optional<juce::PluginDescription> pluginNamedIn (const juce::var& args, juce::String& pluginId,
                                                         juce::var& failure) const;

    /** Why the rack never hosts this plug-in; "" when it may. */
    juce::String refusalFor (const juce::PluginDescription& description) const;

    /** The crash guard's warning for a suspect that the call does not force; "" to go ahead. */
    juce::String applyForce (const juce::PluginDescription& description, const juce::var& args) const;

    /** A fresh instance prepared at the rack's rate, made under the crash guard's load record. */
    HostedInstance createInstance (const juce::PluginDescription& description, juce::String& error) const;

    /** The rack's own instance of the plug-in when a slot holds it loaded, else a fresh one owned by
        temporary; null with the reason in failure when neither can be had. */
    juce::AudioPluginInstance* instanceToRead (const juce::PluginDescription& description, const juce::var& args,
                                               HostedInstance& temporary, juce::String& failure) const;

private:
    const RackContext& rack;
};
} // namespace morlex
