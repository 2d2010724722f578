#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
class RackChain;

/** Why a tool cannot act on the slot: it holds a plug-in that was not loaded, or could not be; "" for any other slot. Message thread. */
juce::String heldSlotNote (const RackChain& chain, int slot);
} // namespace morlex
