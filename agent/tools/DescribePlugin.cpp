// describe_plugin: the compact description of one catalogue plug-in from which its card is
// built, and on request what each of its parameters was measured to do.
#include "agent/tools/DescribePlugin.h"

#include "agent/PluginLookup.h"
#include "agent/ToolArgs.h"
#include "agent/ToolFrame.h"
#include "agent/ToolResult.h"
#include "agent/tools/CaptureQueue.h"
#include "agent/tools/ParameterProbe.h"
#include "agent/tools/ProbePlan.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"
#include "catalogue/ParamRoles.h"
#include "catalogue/PresetListing.h"
#include "catalogue/PluginCalls.h"

namespace morlex
{
namespace
{
// Reads each parameter's texts, value list and role from a live instance into an array of objects.
// This calls into the plug-in, so describe runs it inside callCatching.
juce::var describeParameters (juce::AudioProcessor& instance)
{
    // Gathered once for the whole instance and then looked up by index, so that the loop does not
    // collect the texts anew for each parameter.
    const ParamAccess::ValueStrings valueStrings (instance);
    const auto kinds = ParamKinds::of (instance);
    juce::Array<juce::var> list;
    const auto& parameters = instance.getParameters();
    for (int index = 0; index < parameters.size(); ++index)
    {
        auto* parameter = parameters[index];
        const auto name = parameter->getName (128);
        // Skipped parameters leave gaps in the list, but index stays the parameter's position in
        // the plug-in. If parameter 1 is skipped, the entries read 0, 2, 3, so an entry's place in
        // the array must not be taken for its index.
        if (ParamAccess::isMidiCcProxy (name))
            continue;
        const auto* texts = ParamAccess::valueStringsAt (&valueStrings, index);

        auto* entry = new juce::DynamicObject();
        entry->setProperty ("index", index);
        entry->setProperty ("name", name);
        const auto label = parameter->getLabel();
        // Parameter values are normalised, so 0 and 1 are the two ends of the range whatever unit
        // the texts show.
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
            // A list of fewer than two texts offers no choice, so values is left out, though
            // discrete stays true.
            if (values.size() >= 2)
            {
                juce::Array<juce::var> items;
                for (const auto& value : values)
                    items.add (value);
                entry->setProperty ("values", items);
            }
        }
        // The plug-in's own flags say what a parameter is before its name does: a meter named
        // "Gain Reduction" reports a gain and sets none, a program selector has no setting's role.
        const auto kind = ParamKinds::at (kinds, index);
        if (kind == ParamKinds::Kind::readOnly)
            entry->setProperty ("read_only", true);
        else if (kind == ParamKinds::Kind::bypass)
            entry->setProperty ("role", "bypass");
        else if (kind == ParamKinds::Kind::setting)
            if (const auto role = parameterRole (name, label + " " + minText + " " + maxText); role.isNotEmpty())
                entry->setProperty ("role", role);
        list.add (juce::var (entry));
    }
    return list;
}

// Bus 0 is taken as the main bus on each side. The count is tested first because an instrument may
// have no input bus at all; it then reports 0 channels. A second input bus is what counts as a
// sidechain.
juce::var busesOf (juce::AudioProcessor& instance)
{
    auto* buses = new juce::DynamicObject();
    buses->setProperty ("main_in", instance.getBusCount (true) > 0 ? instance.getChannelCountOfBus (true, 0) : 0);
    buses->setProperty ("main_out", instance.getBusCount (false) > 0 ? instance.getChannelCountOfBus (false, 0) : 0);
    buses->setProperty ("sidechain", instance.getBusCount (true) > 1);
    return juce::var (buses);
}
} // namespace

DescribePlugin::DescribePlugin (ToolFrame& frameToUse, const PluginLookup& lookupToUse, CaptureQueue& queue)
    : frame (frameToUse), lookup (lookupToUse), captures (queue)
{
    // The queue starts a waiting describe_plugin call through this function. It captures this, so
    // the later code checks the queue's alive flag before it uses members again.
    captures.setStarter ("describe_plugin",
                         [this] (const juce::var& args, const CaptureQueue::Reply& reply,
                                 const CaptureQueue::StillWanted& stillWanted, juce::var& pending)
                         { return startQueued (args, reply, stillWanted, pending); });
}

// Passing no probe slot tells describe to measure within the call instead of handing a probe back.
juce::var DescribePlugin::call (const juce::var& args) { return describe (args, nullptr); }

bool DescribePlugin::needsRender (const juce::var& args) const
{
    // Only a probe that has to be rendered waits; a stored one is answered at once.
    if (! argIsTrue (args, "probe"))
        return false;
    const auto description = lookup.findPlugin (args.getProperty ("plugin_id", {}).toString());
    // A plug-in that cannot be found gives false as well: there is nothing to render, and describe
    // can answer with the error at once.
    return description.has_value() && ! ProbePlan::readStoredProbe (ProbePlan::probeCachePath (*description)).isObject();
}

// Shared by both ways of calling. With a null probeSlot a wanted probe is run here to its end.
// Otherwise a stored measurement is used, or a new probe is put into the slot and the result comes
// back without measured, for startQueued to complete.
juce::var DescribePlugin::describe (const juce::var& args, std::shared_ptr<ParameterProbe>* probeSlot)
{
    juce::String pluginId;
    juce::var failure;
    const auto description = lookup.pluginNamedIn (args, pluginId, failure);
    if (! description)
        return failure;

    // The rack's own instance when the plug-in is loaded, read as it stands.
    HostedInstance temporary;
    juce::String instanceError;
    auto* instance = lookup.instanceToRead (*description, args, temporary, instanceError);
    if (instance == nullptr)
        return ToolResult::error (instanceError);

    juce::var params, buses;
    int latency = 0;
    std::vector<PresetEntry> presets;
    // Everything that asks the plug-in is gathered in one guarded block, so a throw at any point
    // ends the reading but still reaches the release of the temporary instance below.
    const auto thrown = callCatching ([&] {
        params = describeParameters (*instance);
        presets = morlex::listPresets (*instance, *description);
        latency = instance->getLatencySamples();
        buses = busesOf (*instance);
    });
    // Set when the lookup had to make an instance for this call; the rack's own must not be
    // released here. It is let go before the thrown check, so the error path frees it too, and
    // before any probe starts.
    if (temporary != nullptr)
    {
        callCatching ([&] { temporary->releaseResources(); });
        temporary.reset();
    }
    if (thrown)
        return ToolResult::error (withThrowText ("the plugin threw while it was described", *thrown));

    juce::var measured;
    if (argIsTrue (args, "probe"))
    {
        juce::String probeError;
        if (probeSlot != nullptr)
        {
            measured = ProbePlan::readStoredProbe (ProbePlan::probeCachePath (*description));
            if (! measured.isObject())
            {
                // Whatever the store returned is reset to void, so that the result gets no
                // measured member while the probe is still to run.
                measured = juce::var();
                *probeSlot = ParameterProbe::make (lookup, frame.rack(), *description, probeError);
                // Without a probe the call can still be answered: the reason stands as text in
                // measured, and the empty slot tells startQueued that nothing is left to wait for.
                if (*probeSlot == nullptr)
                    measured = "could not measure: " + probeError;
            }
        }
        else
        {
            measured = ParameterProbe::runNow (lookup, frame.rack(), *description, probeError);
            if (measured.isVoid())
                measured = "could not measure: " + probeError;
        }
    }

    juce::Array<juce::var> presetNames;
    int notLoadable = 0;
    for (const auto& entry : presets)
    {
        presetNames.add (entry.name);
        notLoadable += entry.loadable ? 0 : 1;
    }

    auto* result = new juce::DynamicObject();
    result->setProperty ("plugin_id", pluginId);
    result->setProperty ("name", description->name);
    result->setProperty ("manufacturer", description->manufacturerName);
    result->setProperty ("format", description->pluginFormatName);
    result->setProperty ("version", description->version);
    // Counts the entries listed, so skipped MIDI controller proxies are not included and the
    // number can be below the plug-in's own parameter count.
    result->setProperty ("param_count", params.size());
    result->setProperty ("params", params);
    result->setProperty ("presets", presetNames);
    // As the tool's description promises: how many presets there are, and how many of them cannot be loaded.
    result->setProperty ("presets_total", presetNames.size());
    result->setProperty ("not_loadable", notLoadable);
    result->setProperty ("latency_samples", latency);
    result->setProperty ("buses", buses);
    // Void means that no probe was asked for or that one is still to be run; continueProbe adds
    // the member in the second case.
    if (! measured.isVoid())
        result->setProperty ("measured", measured);
    return ToolResult::ok (juce::var (result));
}

// Runs one step of the probe as a queue task; when it ends, the done function asks the probe for
// the next step and calls this method again, until nothing is left or something fails. True means
// the task was accepted and completion will be answered from there. False means it was refused,
// with the reason in errorText, and the caller has to answer.
bool DescribePlugin::continueProbe (std::shared_ptr<ParameterProbe> probe, juce::var describeResult,
                                    CaptureQueue::Reply completion, CaptureQueue::StillWanted stillWanted,
                                    juce::String& errorText)
{
    // The step's own failure travels in the probe: the worker runs it without throwing.
    auto stepError = std::make_shared<juce::String>();
    auto task = [probe, stepError] (const std::atomic<bool>& cancel) { *stepError = probe->step (cancel); };

    // The flag is held by value because done may run after this object is gone. Until it has been
    // read as true, done may touch just its own captures, not lookup, captures or another member.
    auto flag = captures.aliveFlag();
    auto done = [this, flag, probe, stepError, describeResult, completion, stillWanted] (const juce::var&, const juce::String& taskError)
    {
        if (! flag->load())
        {
            completion (CaptureQueue::cancelledResult (taskError));
            return;
        }

        // The queue's own error comes first, since the step may then not have run to its end and
        // its text would say less.
        juce::String text = taskError.isNotEmpty() ? taskError : *stepError;
        bool more = false;
        juce::var measured;
        if (text.isEmpty())
        {
            const auto thrown = callCatching ([&]
            {
                juce::String nextError;
                more = probe->next (lookup, nextError);
                text = nextError;
                // Preparing the next step may have closed the queue meanwhile, so the result is
                // fetched just if the flag still holds, and the flag is tested again before any
                // member is used below.
                if (text.isEmpty() && ! more && flag->load())
                    measured = probe->result();
            });
            if (thrown)
                text = ToolResult::threwText ("describe_plugin", *thrown);
        }
        if (! flag->load())
        {
            completion (CaptureQueue::cancelledResult ({}));
            return;
        }

        juce::var answer;
        if (text.isNotEmpty())
        {
            answer = finishProbe (describeResult, text);
        }
        else if (more)
        {
            juce::String refusal;
            // The probe, the description and the reply pass on to the next step. On success this
            // returns without finishJob, which would end the job while steps remain.
            if (continueProbe (probe, describeResult, completion, stillWanted, refusal))
                return; // the queue stays busy until the last step has answered
            answer = finishProbe (describeResult, refusal);
        }
        else
        {
            // The result object is shared by reference, so setting the member here also changes
            // describeResult, which is then sent as the answer.
            if (auto* result = describeResult["result"].getDynamicObject())
                result->setProperty ("measured", measured);
            answer = describeResult;
        }

        captures.finishJob (answer, completion);
    };

    return captures.startTask (std::move (task), std::move (done), errorText, stillWanted);
}

// True means that reply has been called or will be; false means that the answer is ready in
// pending and the queue has to deliver it. Each path must do one of the two, or the caller would
// wait without end or be answered twice.
bool DescribePlugin::startQueued (const juce::var& args, const CaptureQueue::Reply& reply,
                                  const CaptureQueue::StillWanted& stillWanted, juce::var& pending)
{
    // Taken before describe, which runs plug-in code: after that call this object may no longer be
    // there to ask.
    auto flag = captures.aliveFlag();
    std::shared_ptr<ParameterProbe> probe;
    pending = describe (args, &probe);
    if (! flag->load())
    {
        reply (CaptureQueue::cancelledResult ({}));
        return true;
    }
    // Nothing to render: the description failed, no probe was wanted, a stored one was used or
    // none could be made. In each case pending is already complete.
    if (probe == nullptr)
        return false;

    juce::String errorText;
    if (continueProbe (probe, pending, reply, stillWanted, errorText))
        return true;
    if (! flag->load())
    {
        reply (CaptureQueue::cancelledResult (errorText));
        return true;
    }
    pending = finishProbe (pending, errorText);
    return false;
}

// A failed measurement does not discard the description: it is returned with the reason as text in
// measured. When the queue is closing or nobody waits any more, the whole call becomes an error
// instead, as it does if there is no good description to keep.
juce::var DescribePlugin::finishProbe (const juce::var& describeResult, const juce::String& errorText)
{
    if (errorText == CaptureQueue::closingText || errorText == CaptureQueue::nobodyWaitingText)
        return ToolResult::error (errorText);
    if (ToolResult::isOk (describeResult))
        if (auto* result = describeResult["result"].getDynamicObject())
        {
            result->setProperty ("measured", "could not measure: " + errorText);
            return describeResult;
        }
    return ToolResult::error (errorText);
}
} // namespace morlex
