#pragma once

#include "agent/ActivityLines.h"
#include "agent/ToolFrame.h"
#include "catalogue/ParamAccess.h"

#include <vector>

namespace morlex
{
class PluginLookup;
}

namespace morlex::tools
{
/** list_presets: a catalogue plug-in's presets in its vendor's formats, a page at a time. Message thread. */
juce::var listPresets (const PluginLookup& lookup, const juce::var& args);

/** load_preset: one preset into a slot's plug-in, inside one history step. Message thread. */
juce::var loadPreset (ToolFrame& frame, const juce::var& args);

/** The parameters a preset changed: entries of the after list that are new or whose text or value moved. */
std::vector<ParamAccess::ParamInfo> changedParams (const std::vector<ParamAccess::ParamInfo>& beforeLoad,
                                                   const std::vector<ParamAccess::ParamInfo>& afterLoad);

/** The activity line of load_preset: "loaded preset <preset> on <plug-in>". */
std::vector<ActivityLine> loadPresetLines (const FinishedChange& change);
} // namespace morlex::tools
