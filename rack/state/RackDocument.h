#pragma once

#include "rack/chain/RackChain.h"

#include <functional>

namespace morlex
{
/** Copies "preset_name" (default ""), "preset_edited" and "bypassed" (default false) into a slot not yet in a chain. */
void applyPresetFields (RackChain::Slot& slot, const juce::var& slotJson);

/**
    Loads the plug-in the caller described (the "plugin" member is not read here) with the
    slot JSON's state and values, then its labels. Null with the loader's error text on
    failure, or with unreadableStateText when "state_b64" holds text that does not decode
    (no plug-in is created then). Message thread.
*/
RackChain::SlotPtr loadSlotFromJson (RackChain& chain,
                                     const juce::PluginDescription& description,
                                     const juce::var& slotJson,
                                     juce::String& error);
/**
    Rebuilds the whole chain from a rack document (a restored project state or a rack preset
    file): its "slots", "output_gain_db" and "pan". A slot that cannot be loaded (a bad
    description, a plug-in the load gate holds back, a load that fails) becomes a placeholder
    that keeps its slot JSON, so that saving the rack writes it back unchanged.

    Returns one line per problem, empty when everything loaded. When stillCurrent is set and
    answers false once the slots are built, nothing changes and the only line is
    "the chain changed during this call; read chain_state and try again".
    The gain is clamped to -60..+12 dB and the pan to -1..1, as the tools accept them; a value
    that is not a finite number is refused (0 is used) with a line saying so.
    Message thread; what a hosted plug-in throws passes to the caller with the chain unchanged.
*/
juce::StringArray applyRackPreset (RackChain& chain, const juce::var& document, const std::function<bool()>& stillCurrent);

/** The single line that tells a caller its document was not applied because the chain moved on. */
extern const char* const chainChangedLine;

/** Why a slot whose saved state does not decode was kept as a placeholder. */
extern const char* const unreadableStateText;
} // namespace morlex
