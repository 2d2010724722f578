/*
 * Turns a placeholder slot into a sentence that says what it holds, why it is not running and what
 * can be done about it.
 */
#include "agent/HeldSlotNote.h"

#include "rack/chain/RackChain.h"

namespace morlex
{
juce::String heldSlotNote (const RackChain& chain, int slot)
{
    const auto infos = chain.slotInfos();
    // The range is tested before the slot is read, and a negative number before the cast, which
    // would make it huge.
    if (slot < 0 || slot >= (int) infos.size() || ! infos[(size_t) slot].placeholder)
        return {};

    const auto& info = infos[(size_t) slot];
    const auto& name = info.description.name;
    // A held plug-in can be loaded by the user alone, so this text offers the tool no call to
    // make.
    if (info.held)
        return "slot " + juce::String (slot) + " holds " + name + ", which was not loaded (" + info.status
               + "); its settings are kept. Only the user can load it, with Load anyway in the slot's menu.";

    const auto& maker = info.description.manufacturerName;
    // Without a manufacturer the "by" part drops out and the sentence still reads on.
    return "slot " + juce::String (slot) + " holds " + name + (maker.isNotEmpty() ? " by " + maker : juce::String())
           + ", which could not be loaded (" + info.status
           + "); its settings are kept for the project. Reinstall or authorize the plugin and reopen the project, "
             "or remove the slot with chain_edit unload_slot.";
}
} // namespace morlex
