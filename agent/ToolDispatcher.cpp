#include "agent/ToolDispatcher.h"

#include "agent/ActivityLog.h"
#include "catalogue/PluginScanner.h"
#include "rack/chain/RackChain.h"

namespace morlex
{
ToolDispatcher::ToolDispatcher (RackContext context) : rack (std::move (context)) {}

ToolDispatcher::~ToolDispatcher() = default;

juce::var ToolDispatcher::errorResult (const juce::String& message) const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", false);
    object->setProperty ("error", message);
    object->setProperty ("revision", (juce::int64) revision);
    return juce::var (object);
}

juce::var ToolDispatcher::call (const juce::String& tool, const juce::var& args)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::ignoreUnused (args);
    return errorResult ("unknown tool: " + tool);
}

void ToolDispatcher::callAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted)
{
    juce::ignoreUnused (stillWanted);
    const auto result = call (tool, args);
    if (reply)
        reply (result);
}

juce::String ToolDispatcher::pluginNameOf (std::uint64_t instanceId) const
{
    if (rack.chain == nullptr || instanceId == 0)
        return {};
    for (const auto& info : rack.chain->slotInfos())
        if (info.instanceId == instanceId)
            return info.description.name;
    return {};
}

void ToolDispatcher::noteRackEvent (std::uint64_t instanceId, const juce::String& key, const juce::String& text,
                                    const juce::String& source)
{
    const auto slot = (instanceId == 0 || rack.chain == nullptr) ? -1 : rack.chain->indexOfInstance (instanceId);
    if (rack.activity != nullptr)
        rack.activity->add (key, text, slot, instanceId, source, 0);
    ++revision;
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
    const auto slot = (instanceId == 0 || rack.chain == nullptr) ? -1 : rack.chain->indexOfInstance (instanceId);
    if (slot >= 0)
        rack.chain->setPresetEdited (slot, true);
    const auto name = pluginNameOf (instanceId);
    noteRackEvent (instanceId, "manual_edit", name.isNotEmpty() ? "changed by hand: " + name : juce::String ("changed by hand"),
                   "user");
}

void ToolDispatcher::noteChainChanged()
{
    JUCE_ASSERT_MESSAGE_THREAD
    ++revision;
}

void ToolDispatcher::refreshCatalogue()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (rack.catalogue != nullptr)
        rack.catalogue->reloadIfChanged();
}
} // namespace morlex
