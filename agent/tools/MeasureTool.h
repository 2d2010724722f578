#pragma once

#include "agent/ToolFrame.h"

namespace morlex
{
class CaptureQueue;
}

namespace morlex::tools
{
/** measure: the live meters' report, or of: "capture" rendered through the capture queue at once. Message thread. */
juce::var measure (ToolFrame& frame, CaptureQueue& captures, const juce::var& args);

/** Whether the arguments ask for a measure of the capture: their of is a string that, trimmed, is "capture" in any case. Any thread. */
bool measuresCapture (const juce::var& args);
} // namespace morlex::tools
