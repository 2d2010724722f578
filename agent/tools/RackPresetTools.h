#pragma once

#include "agent/ActivityLines.h"
#include "agent/ToolFrame.h"

namespace morlex::tools
{
/** save_rack_preset: the whole chain kept as a file under a name. Message thread. */
juce::var saveRackPreset (ToolFrame& frame, const juce::var& args);

/** list_rack_presets: the names of the saved rack presets. Message thread. */
juce::var listRackPresets();

/** load_rack_preset: a saved chain in place of the rack, inside one history step. Message thread. */
juce::var loadRackPreset (ToolFrame& frame, const juce::var& args);

/** The activity line of load_rack_preset: "loaded rack preset <name>". */
std::vector<ActivityLine> loadRackPresetLines (const FinishedChange& change);
} // namespace morlex::tools
