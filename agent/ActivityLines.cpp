// The activity lines of a finished change: each tool writes its own, its row in the tool table names them.
#include "agent/ActivityLines.h"

#include "agent/ToolArgs.h"
#include "agent/ToolTable.h"

namespace morlex
{
// The tool name picks the row and the row's function does the rest, so this function knows no tool
// by itself.
std::vector<ActivityLine> activityLines (const RackChain& chain, const juce::String& tool, const juce::var& args,
                                         const juce::var& answer, const std::vector<RackChain::SlotInfo>& before)
{
    const auto* row = findTool (tool);
    // An unknown tool and a row without a lines function both give an empty list, which a caller
    // can loop over unchecked.
    if (row == nullptr || row->lines == nullptr)
        return {};
    const auto result = answer.getProperty ("result", {});
    // FinishedChange holds references only, so it is good for this one call and a lines function
    // must not keep it.
    return row->lines (FinishedChange { chain, args, result, before });
}

namespace activity
{
    void add (std::vector<ActivityLine>& lines, juce::String text, int slot, std::uint64_t instanceId)
    {
        if (text.isNotEmpty())
            lines.push_back ({ std::move (text), slot, instanceId });
    }

    juce::String chainSlotName (const juce::var& result, int index)
    {
        const auto* slots = result.getProperty ("chain", {}).getProperty ("slots", {}).getArray();
        // A missing member on the way leaves slots null, and an index equal to the size is already
        // out of range.
        if (slots == nullptr || index < 0 || index >= slots->size())
            return {};
        return slots->getReference (index).getProperty ("name", {}).toString();
    }

    juce::String onPluginSuffix (const juce::String& name) { return name.isEmpty() ? juce::String() : " on " + name; }

    int intMember (const juce::var& object, const char* name, int fallback)
    {
        int value = fallback;
        // On failure the fallback is returned, whatever value holds by then.
        return getIntArg (object, name, value) ? value : fallback;
    }
} // namespace activity
} // namespace morlex
