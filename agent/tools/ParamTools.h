#pragma once

#include "agent/ToolFrame.h"
#include "catalogue/ParamAccess.h"

#include <vector>

namespace morlex::tools
{
/** get_params: one slot's parameters, all or those named, by prefix, or only its meters. Message thread. */
juce::var getParams (ToolFrame& frame, const juce::var& args);

/** set_params: values by name, index or unit into one slot, inside one history step. Message thread. */
juce::var setParams (ToolFrame& frame, const juce::var& args);

/**
    Adds the "note" that says the read-only values among the shown rows are not live, when
    any row shown is read-only: every answer that lists parameter rows carries it.
*/
void noteReadOnlyValues (juce::DynamicObject& result, const std::vector<ParamAccess::ParamInfo>& shown);
} // namespace morlex::tools
