#pragma once

#include "agent/ToolFrame.h"

namespace morlex::tools
{
/** chain_edit: output gain, pan, one slot's bypass, unload, move and the whole-rack bypass. Message thread. */
juce::var chainEdit (ToolFrame& frame, const juce::var& args);
} // namespace morlex::tools
