#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace morlex
{
/**
    Listens to a capture render slot by slot: the chain hands it every input piece and the
    output of every slot that is not bypassed, in pieces that got the chain's lock. The
    measuring behind these calls lives with the meters; the chain only depends on this seam.
    Called on the thread that processes the chain (the capture worker); must not change the audio.
*/
class SlotTaps
{
public:
    virtual ~SlotTaps() = default;

    /** The chain's input piece, before the first slot, after non-finite samples were set to 0. */
    virtual void tapInput (juce::AudioBuffer<float>& piece) { juce::ignoreUnused (piece); }

    /** The piece as slot slotIndex put it out (cleared when the slot put out NaN or infinity). */
    virtual void tapSlot (int slotIndex, juce::AudioBuffer<float>& piece) { juce::ignoreUnused (slotIndex, piece); }
};
} // namespace morlex
