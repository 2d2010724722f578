// describe_plugin: the compact description of one catalogue plug-in from which its card is
// built, and on request what each of its parameters was measured to do.
#include "agent/ToolDispatcher.h"

#include "agent/ProbePlan.h"
#include "agent/ToolArgs.h"
#include "agent/ToolDispatcherProbe.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamRoles.h"
#include "catalogue/PresetListing.h"
#include "catalogue/PluginCalls.h"

namespace morlex
{
namespace
{
// Reads a plug-in's parameters, presets, latency and buses into one result object, with
// measurements added on request. describePlugin resolves the plug-in, gets an instance to read and
// copies everything out of it under callCatching, so a throwing plug-in ends in an error reply. A
// temporary instance is gone before the optional probe is looked up, created or run.
// describeParameters builds the parameter list and busesOf the channel layout; both only query the
// instance.
juce::var describeParameters (juce::AudioProcessor& instance)
{
    // Built once for the whole instance, then consulted for each listed parameter in the loop.
    const ParamAccess::ValueStrings valueStrings (instance);
    juce::Array<juce::var> list;
    const auto& parameters = instance.getParameters();
    for (int index = 0; index < parameters.size(); ++index)
    {
        auto* parameter = parameters[index];
        const auto name = parameter->getName (128);
        if (ParamAccess::isMidiCcProxy (name))
            continue;
        const auto* texts = ParamAccess::valueStringsAt (&valueStrings, index);

        auto* entry = new juce::DynamicObject();
        // The plug-in's own index, not the position in this list: if parameter 1 is skipped as a
        // MIDI CC proxy, the entries carry 0 and 2, while param_count counts just those two.
        entry->setProperty ("index", index);
        entry->setProperty ("name", name);
        const auto label = parameter->getLabel();
        // 0.0 and 1.0 are the ends of the normalised range, so these texts show the real limits in
        // the plug-in's own wording.
        const auto minText = ParamAccess::textFor (*parameter, 0.0f, texts);
        const auto maxText = ParamAccess::textFor (*parameter, 1.0f, texts);
        entry->setProperty ("label", label);
        entry->setProperty ("min_text", minText);
        entry->setProperty ("max_text", maxText);
        entry->setProperty ("default_text", ParamAccess::textFor (*parameter, parameter->getDefaultValue(), texts));
        const bool discrete = parameter->isDiscrete();
        entry->setProperty ("discrete", discrete);
        if (discrete)
        {
            const auto values = ParamAccess::valueStringsOf (*parameter, texts);
            // A list of fewer than two values offers no choice, so it is left out and only the
            // discrete flag remains.
            if (values.size() >= 2)
            {
                juce::Array<juce::var> items;
                for (const auto& value : values)
                    items.add (value);
                entry->setProperty ("values", items);
            }
        }
        // The role is judged from the name together with label and limits: label "Hz" with limits
        // "20" and "20000" gives the hint "Hz 20 20000". An empty role adds no property.
        if (const auto role = parameterRole (name, label + " " + minText + " " + maxText); role.isNotEmpty())
            entry->setProperty ("role", role);
        list.add (juce::var (entry));
    }
    return list;
}

// Bus 0 is asked for its channels only if it exists, so a plug-in without inputs reports main_in
// 0. A second input bus counts as a sidechain whether or not it is enabled.
juce::var busesOf (juce::AudioProcessor& instance)
{
    auto* buses = new juce::DynamicObject();
    buses->setProperty ("main_in", instance.getBusCount (true) > 0 ? instance.getChannelCountOfBus (true, 0) : 0);
    buses->setProperty ("main_out", instance.getBusCount (false) > 0 ? instance.getChannelCountOfBus (false, 0) : 0);
    buses->setProperty ("sidechain", instance.getBusCount (true) > 1);
    return juce::var (buses);
}
} // namespace

juce::var ToolDispatcher::describePlugin (const juce::var& args) { return describePlugin (args, nullptr); }

// With a probeSlot the measuring can be left to the caller: a new probe is put there and the reply
// has no "measured" until continueProbe adds it after the last step. With nullptr the probe runs
// inside this call.
juce::var ToolDispatcher::describePlugin (const juce::var& args, std::shared_ptr<Probe>* probeSlot)
{
    juce::String pluginId;
    juce::var failure;
    const auto description = pluginNamedIn (args, pluginId, failure);
    if (! description)
        return failure;

    // The rack's own instance when the plug-in is loaded, read as it stands.
    std::unique_ptr<juce::AudioPluginInstance> temporary;
    juce::String instanceError;
    auto* instance = instanceToRead (*description, args, temporary, instanceError);
    if (instance == nullptr)
        return error (instanceError);

    juce::var params, buses;
    int latency = 0;
    std::vector<PresetEntry> presets;
    // Results go into outer variables because the instance may be destroyed right after; a throw
    // midway discards them all.
    const auto thrown = callCatching ([&] {
        params = describeParameters (*instance);
        presets = morlex::listPresets (*instance, *description);
        latency = instance->getLatencySamples();
        buses = busesOf (*instance);
    });
    // Set only when an instance was created for this call; the rack's own instance must not be
    // released here. After the reset, instance may dangle, so nothing below may use it.
    if (temporary != nullptr)
    {
        // Guarded separately, so that a throw during release neither skips the reset nor replaces
        // an error caught earlier.
        callCatching ([&] { temporary->releaseResources(); });
        temporary.reset();
    }
    if (thrown)
        return error (withThrowText ("the plugin threw while it was described", *thrown));

    juce::var measured;
    if (argIsTrue (args, "probe"))
    {
        juce::String probeError;
        if (probeSlot != nullptr)
        {
            measured = ProbePlan::readStoredProbe (ProbePlan::probeCachePath (*description));
            if (! measured.isObject())
            {
                // Back to void, so that an unusable stored value is not put in the reply while the
                // new probe is pending.
                measured = juce::var();
                *probeSlot = makeProbe (*description, probeError);
                if (*probeSlot == nullptr)
                    measured = "could not measure: " + probeError;
            }
        }
        else
        {
            // A failed measurement becomes a text under "measured"; the description itself still
            // succeeds.
            measured = probeNow (*description, probeError);
            if (measured.isVoid())
                measured = "could not measure: " + probeError;
        }
    }

    juce::Array<juce::var> presetNames;
    for (const auto& entry : presets)
        presetNames.add (entry.name);

    auto* result = new juce::DynamicObject();
    result->setProperty ("plugin_id", pluginId);
    result->setProperty ("name", description->name);
    result->setProperty ("manufacturer", description->manufacturerName);
    result->setProperty ("format", description->pluginFormatName);
    result->setProperty ("version", description->version);
    result->setProperty ("param_count", params.size());
    result->setProperty ("params", params);
    result->setProperty ("presets", presetNames);
    result->setProperty ("latency_samples", latency);
    result->setProperty ("buses", buses);
    if (! measured.isVoid())
        result->setProperty ("measured", measured);
    return ok (juce::var (result));
}
} // namespace morlex
