#pragma once

#include "agent/ActivityLines.h"
#include "agent/ToolFrame.h"

namespace morlex
{
class PluginLookup;
}

namespace morlex::tools
{
/** load_plugin: a catalogue plug-in into a slot, new or in place of another, inside one history step. Message thread. */
juce::var loadPlugin (ToolFrame& frame, const PluginLookup& lookup, const juce::var& args);

/** load_held_slot: the plug-in a held slot keeps, loaded at the user's word. Message thread. */
juce::var loadHeldSlot (ToolFrame& frame, const juce::var& args);

/** The activity line of load_plugin and load_held_slot: "loaded <plug-in>". */
std::vector<ActivityLine> loadedPluginLines (const FinishedChange& change);
} // namespace morlex::tools
