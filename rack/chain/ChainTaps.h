#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace morlex
{
/**
    What the chain hands a listener while it renders: its input piece, and the output of
    every slot that is not bypassed. The capture's slot taps implement it; the chain knows
    nothing more of them.

    Called on the thread that processes the chain, from inside RackChain::process: an
    implementation never allocates, locks or changes the audio.
*/
class ChainTaps
{
public:
    virtual ~ChainTaps() = default;

    /** The chain's input piece, before the first slot, after non-finite samples were set to 0. */
    virtual void tapInput (juce::AudioBuffer<float>& piece) = 0;

    /** The piece as slot slotIndex put it out (cleared when the slot put out NaN or infinity). */
    virtual void tapSlot (int slotIndex, juce::AudioBuffer<float>& piece) = 0;
};
} // namespace morlex
