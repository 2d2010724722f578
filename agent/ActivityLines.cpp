// The activity lines of a finished change, as the window shows them and the chat mirrors them.
#include "agent/ActivityLines.h"

#include "agent/ToolArgs.h"

#include <cmath>

namespace morlex
{
namespace
{
juce::String onPluginSuffix (const juce::String& name) { return name.isEmpty() ? juce::String() : " on " + name; }

juce::String chainSlotName (const juce::var& result, int index)
{
    const auto* slots = result.getProperty ("chain", {}).getProperty ("slots", {}).getArray();
    if (slots == nullptr || index < 0 || index >= slots->size())
        return {};
    return slots->getReference (index).getProperty ("name", {}).toString();
}

juce::String beforeSlotName (const std::vector<RackChain::SlotInfo>& before, int index)
{
    if (index < 0 || index >= (int) before.size())
        return {};
    return before[(size_t) index].description.name;
}

int intMember (const juce::var& object, const char* name, int fallback)
{
    int value = fallback;
    return getIntArg (object, name, value) ? value : fallback;
}

juce::String orElse (const juce::String& text, const char* fallback) { return text.isNotEmpty() ? text : juce::String (fallback); }

/** A slot named by its index before the call, where it stands now. */
ActivityLine lineForBeforeSlot (const RackChain& chain, const std::vector<RackChain::SlotInfo>& beforeList, int index)
{
    ActivityLine line;
    if (index < 0 || index >= (int) beforeList.size())
        return line;
    line.instanceId = beforeList[(size_t) index].instanceId;
    line.slot = chain.indexOfInstance (line.instanceId);
    return line;
}
} // namespace

std::vector<ActivityLine> activityLines (const RackChain& chain, const juce::String& tool, const juce::var& args,
                                         const juce::var& answer, const std::vector<RackChain::SlotInfo>& beforeList)
{
    const auto result = answer.getProperty ("result", {});
    std::vector<ActivityLine> lines;
    auto add = [&lines] (juce::String text, int slot, std::uint64_t instanceId)
    {
        if (text.isNotEmpty())
            lines.push_back ({ std::move (text), slot, instanceId });
    };
    const auto resultSlot = intMember (result, "slot", -1);

    if (tool == "load_plugin" || tool == "load_held_slot")
    {
        const auto name = chainSlotName (result, resultSlot);
        if (name.isNotEmpty())
            add ("loaded " + name, resultSlot, chain.instanceIdAt (resultSlot));
    }
    else if (tool == "load_preset")
    {
        const auto preset = result.getProperty ("preset", {}).toString();
        if (preset.isNotEmpty())
            add ("loaded preset " + preset + onPluginSuffix (chainSlotName (result, resultSlot)), resultSlot,
                 chain.instanceIdAt (resultSlot));
    }
    else if (tool == "set_params")
    {
        const auto* applied = result.getProperty ("applied", {}).getArray();
        if (applied != nullptr && ! applied->isEmpty())
        {
            const auto instanceId = chain.instanceIdAt (resultSlot);
            juce::String name;
            for (const auto& info : beforeList)
                if (info.instanceId == instanceId && instanceId != 0)
                    name = info.description.name;

            juce::String what;
            if (applied->size() > 3)
            {
                what = juce::String (applied->size()) + " parameters";
            }
            else
            {
                juce::StringArray names;
                for (const auto& key : *applied)
                    names.add (key.toString());
                what = names.joinIntoString (", ");
            }
            add ("set " + what + onPluginSuffix (name), resultSlot, instanceId);
        }
    }
    else if (tool == "undo" || tool == "redo")
    {
        const auto label = result.getProperty (tool == "undo" ? "undone" : "redone", {}).toString();
        if (label.isNotEmpty())
            add ((tool == "undo" ? "undid: " : "redid: ") + label, -1, 0);
    }
    else if (tool == "load_rack_preset")
    {
        const auto name = result.getProperty ("name", {}).toString();
        if (name.isNotEmpty())
            add ("loaded rack preset " + name, -1, 0);
    }
    else if (tool == "chain_edit")
    {
        double gain = 0.0;
        if (getNumberArg (args, "output_gain_db", gain))
            add ("output gain " + juce::String (gain >= 0.0 ? "+" : "") + juce::String (gain, 1) + " dB", -1, 0);

        double pan = 0.0;
        if (getNumberArg (args, "pan", pan))
        {
            const auto magnitude = std::abs (pan);
            add (magnitude < 0.005 ? juce::String ("pan centre")
                                   : "pan " + juce::String (pan < 0.0 ? "L" : "R") + juce::String ((int) std::round (magnitude * 100.0)),
                 -1, 0);
        }

        if (args.hasProperty ("bypass"))
        {
            const auto bypass = args.getProperty ("bypass", {});
            const auto index = intMember (bypass, "slot", -1);
            auto line = lineForBeforeSlot (chain, beforeList, index);
            const bool bypassed = static_cast<bool> (bypass.getProperty ("bypassed", false));
            add ((bypassed ? "bypassed " : "enabled ") + orElse (beforeSlotName (beforeList, index), "a slot"), line.slot,
                 line.instanceId);
        }

        if (args.hasProperty ("unload_slot"))
            add ("removed " + orElse (beforeSlotName (beforeList, intMember (args, "unload_slot", -1)), "a plugin"), -1, 0);

        if (args.hasProperty ("move"))
        {
            const auto from = intMember (args.getProperty ("move", {}), "from", -1);
            auto line = lineForBeforeSlot (chain, beforeList, from);
            auto text = "moved " + orElse (beforeSlotName (beforeList, from), "a plugin");
            if (line.slot >= 0)
                text << " to slot " << (line.slot + 1);
            add (text, line.slot, line.instanceId);
        }
    }

    return lines;
}
} // namespace morlex
