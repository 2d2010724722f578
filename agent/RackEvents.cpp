// The rack events of the processor's timer: an edit by hand, a slot bypassed for bad audio, a
// project restore. Each raises the revision; those that change a slot leave a history step.
#include "agent/ToolDispatcher.h"

#include "agent/ActivityLog.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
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
    // The before-state is the rack before the event.
    before.pushEventStep (key);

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
