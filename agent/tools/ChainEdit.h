#pragma once

#include "agent/ActivityLines.h"
#include "agent/ToolFrame.h"
#include "agent/ToolTable.h"

namespace morlex::tools
{
/** chain_edit: output gain, pan, one slot's bypass, unload, move and the whole-rack bypass. Message thread. */
juce::var chainEdit (ToolFrame& frame, const juce::var& args);

/** What a chain_edit does to the rack: moving or unloading a slot replaces its order; the gain,
    the pan and a slot's bypass adjust it; the whole-rack bypass alone is no change of the rack. Any thread. */
RackChange chainEditChange (const juce::var& args);

/** The activity lines of chain_edit: one per member it changed, naming the slots as they stood before. */
std::vector<ActivityLine> chainEditLines (const FinishedChange& change);
} // namespace morlex::tools
