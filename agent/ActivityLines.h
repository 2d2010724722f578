#pragma once

#include "rack/chain/RackChain.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace morlex
{
/** One activity line built for a finished change. */
struct ActivityLine
{
    juce::String text;
    int slot = -1;
    std::uint64_t instanceId = 0;
};

/**
    The activity lines of a change that succeeded, as the window shows them and the chat mirrors
    them: from the tool, its arguments, its answer and the slots as they stood before the call.
    Message thread.
*/
std::vector<ActivityLine> activityLines (const RackChain& chain, const juce::String& tool, const juce::var& args,
                                         const juce::var& answer, const std::vector<RackChain::SlotInfo>& before);
} // namespace morlex
