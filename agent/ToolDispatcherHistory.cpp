// History steps, the before-state they start from, and the rack events of the processor's timer.
#include "agent/ToolDispatcher.h"

#include "agent/ActivityLog.h"
#include "catalogue/PluginCalls.h"
#include "rack/state/SessionState.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
std::uint64_t ToolDispatcher::beginStep (const juce::String& label)
{
    auto& history = *rackContext.history;
    // The before-state is the rack as the last change left it: while nothing moved since, it
    // is the step, and the chain need not be captured again.
    if (before.held && before.token == history.changeToken() && before.snapshot.isCurrent (*rackContext.chain))
        history.push (label, ChainSnapshot (before.snapshot), before.token);
    else
        history.checkpoint (label);
    currentStep = history.lastPushedId();
    return currentStep;
}

bool ToolDispatcher::stepStillValid (std::uint64_t step, const std::vector<std::uint64_t>& instanceIds) const
{
    if (step == 0 || ! rackContext.history->contains (step))
        return false;
    for (const auto id : instanceIds)
        if (id != 0 && rackContext.chain->indexOfInstance (id) < 0)
            return false;
    return true;
}

void ToolDispatcher::rememberBefore()
{
    auto& chain = *rackContext.chain;
    const auto token = rackContext.history->changeToken();

    if (rackContext.session != nullptr)
        if (const auto* baseline = rackContext.session->baselineSnapshot(); baseline != nullptr && baseline->isCurrent (chain))
        {
            rememberSnapshot (*baseline);
            return;
        }

    ChainSnapshot captured;
    if (callCatching ([&] { captured = ChainSnapshot::capture (chain, before.held ? &before.snapshot : nullptr); }))
    {
        // A plug-in that refuses its state leaves no before-state: the next step captures
        // afresh and reports what the plug-in threw.
        before.held = false;
        return;
    }

    before.snapshot = std::move (captured);
    before.token = token;
    before.held = true;
}

void ToolDispatcher::rememberSnapshot (const ChainSnapshot& snapshot)
{
    before.snapshot = snapshot;
    before.token = rackContext.history->changeToken();
    before.held = true;
}

juce::String ToolDispatcher::pluginNameOf (std::uint64_t instanceId) const
{
    if (instanceId == 0)
        return {};
    for (const auto& info : rackContext.chain->slotInfos())
        if (info.instanceId == instanceId)
            return info.description.name;
    return {};
}

void ToolDispatcher::noteRackEvent (std::uint64_t instanceId, const juce::String& key, const juce::String& text,
                                    const juce::String& source)
{
    auto& history = *rackContext.history;

    // The before-state is the rack before the event; one taken before the history was
    // cleared belongs to another history and is dropped.
    if (before.held)
    {
        if (before.token == history.changeToken())
            history.push (key, ChainSnapshot (before.snapshot), before.token);
        else
            before.held = false;
    }

    const auto slot = instanceId == 0 ? -1 : rackContext.chain->indexOfInstance (instanceId);
    if (rackContext.activity != nullptr)
        rackContext.activity->add (key, text, slot, instanceId, source, 0);

    bumpRevision();
    rememberBefore();
}

void ToolDispatcher::noteAutoBypass (std::uint64_t instanceId, RackChain::Incident incident)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto name = pluginNameOf (instanceId);
    const auto reason = incident == RackChain::Incident::threw ? "it kept throwing exceptions while it processed audio"
                                                                : "it kept putting out invalid audio";
    noteRackEvent (instanceId, "bypass", "bypassed " + (name.isNotEmpty() ? name : juce::String ("a plugin")) + ": " + reason,
                   "rack");
}

void ToolDispatcher::noteManualEdit (std::uint64_t instanceId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto slot = instanceId == 0 ? -1 : rackContext.chain->indexOfInstance (instanceId);
    if (slot >= 0)
        rackContext.chain->setPresetEdited (slot, true);
    const auto name = pluginNameOf (instanceId);
    noteRackEvent (instanceId, "manual_edit", name.isNotEmpty() ? "changed by hand: " + name : juce::String ("changed by hand"),
                   "user");
}

void ToolDispatcher::noteChainChanged()
{
    JUCE_ASSERT_MESSAGE_THREAD
    bumpRevision();
    rememberBefore();
}
} // namespace morlex
