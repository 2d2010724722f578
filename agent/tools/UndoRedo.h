#pragma once

#include "agent/ToolFrame.h"

namespace morlex::tools
{
enum class HistoryDirection
{
    back,
    forward
};

/** undo (back) and redo (forward): one step of the rack's history, guarded by the step's id. Message thread. */
juce::var stepHistory (ToolFrame& frame, const juce::var& args, HistoryDirection direction);
} // namespace morlex::tools
