#include "surfaces/window/CompareHold.h"

namespace morlex
{
void CompareHold::noteStarting (const juce::String& tool)
{
    if (dipped && tool == "undo")
        ++undosRunning;
}

void CompareHold::noteCall (const juce::String& tool, const juce::var& args, const juce::var& result)
{
    if (tool == "undo" && undosRunning > 0)
        --undosRunning;
    if (! dipped || (tool != "undo" && tool != "redo") || ! result.isObject() || ! (bool) result["ok"])
        return;

    const auto step = args.isObject() ? args["expect_step"] : juce::var();
    if (tool == "undo")
        undone.push_back (step);
    else if (! undone.empty())
        undone.pop_back();
    // The revision the rack stands at after the step, carried in the tool's result.
    const auto& carried = result["result"];
    revisionAfter = carried.hasProperty ("revision") ? static_cast<juce::int64> (carried["revision"]) : -1;
}

bool CompareHold::holdsSteps (std::int64_t revisionNow) const
{
    return undosRunning > 0 || ! stepsToPutBack (revisionNow).empty();
}

void CompareHold::letGo() noexcept
{
    undone.clear();
    undosRunning = 0;
    revisionAfter = -1;
}

std::vector<juce::var> CompareHold::stepsToPutBack (std::int64_t revisionNow) const
{
    if (undone.empty() || revisionAfter < 0 || revisionNow != revisionAfter)
        return {};
    // The page takes steps back newest first, so the last one taken back is redone first.
    return { undone.rbegin(), undone.rend() };
}
} // namespace morlex
