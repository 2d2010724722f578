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
} // namespace morlex::tools
