#pragma once

#include "agent/ActivityLines.h"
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

/** The activity lines of undo and redo: "undid: <label>" and "redid: <label>". */
std::vector<ActivityLine> undoLines (const FinishedChange& change);
std::vector<ActivityLine> redoLines (const FinishedChange& change);
} // namespace morlex::tools
