#pragma once

#include "agent/ActivityLines.h"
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

/** The activity line of set_params: the keys it applied, or their count past three. */
std::vector<ActivityLine> setParamsLines (const FinishedChange& change);

/** Whether a set_params that succeeded applied no key: it changed nothing, and the revision stays. */
bool setParamsAppliedNothing (const juce::var& result);
} // namespace morlex::tools
