#pragma once

#include "agent/ToolFrame.h"

namespace morlex::tools
{
/** get_params: one slot's parameters, all or those named, by prefix, or only its meters. Message thread. */
juce::var getParams (ToolFrame& frame, const juce::var& args);

/** set_params: values by name, index or unit into one slot, inside one history step. Message thread. */
juce::var setParams (ToolFrame& frame, const juce::var& args);
} // namespace morlex::tools
