#pragma once

#include "measure/probe/ProbeReading.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace morlex
{
/** One reading in full, rounded for the reader: the probe result's as-loaded reading. Pure. */
juce::var probeReadingJson (const ProbeReading& reading);

/**
    How the readings of one parameter change across its positions: "at" with every position,
    then only the figures that move enough to matter, each with one value per reading. Fewer
    than two readings give an empty object. Pure.
*/
juce::var probeSummaryJson (const std::vector<ProbeReading>& readings);
} // namespace morlex
