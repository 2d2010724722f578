#pragma once

#include "agent/ChainStateCache.h"
#include "agent/RackContext.h"

namespace morlex
{
/** What a chain_state answer is built from, read from the rack as it stands. Message thread. */
ChainStateCache::Inputs readChainStateInputs (const RackContext& rack, std::int64_t revision);

/** The chain_state object: the slots, output, history, guard and restore status. Message thread. */
juce::var buildChainState (const RackContext& rack, const ChainStateCache::Inputs& inputs);
} // namespace morlex
