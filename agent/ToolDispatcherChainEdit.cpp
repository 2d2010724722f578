// chain_edit: output gain, pan, one slot's bypass, unload, move and the whole-rack bypass.
#include "agent/ToolDispatcher.h"

#include "agent/ToolArgs.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
// Checks the whole request before touching the rack, then records one history step and applies the
// edits in a fixed order. chainEdit validates the arguments one after another and returns at the
// first bad one, so no edit is made for a request that fails these checks. The slots are then
// followed by instance id across the start of the step, and the chain's setters run last.
// heldSlotNote gives the refusal text for a slot that holds a placeholder, and an empty string for
// a loaded plug-in or a slot out of range.
juce::String ToolDispatcher::heldSlotNote (int slot) const
{
    const auto infos = rack.chain->slotInfos();
    if (slot < 0 || slot >= (int) infos.size() || ! infos[(size_t) slot].placeholder)
        return {};

    const auto& info = infos[(size_t) slot];
    const auto& name = info.description.name;
    // The two kinds of placeholder need different advice: a held one waits for the user's own
    // choice in the slot's menu, the other can be repaired outside or removed with unload_slot.
    if (info.held)
        return "slot " + juce::String (slot) + " holds " + name + ", which was not loaded (" + info.status
               + "); its settings are kept. Only the user can load it, with Load anyway in the slot's menu.";

    const auto& maker = info.description.manufacturerName;
    return "slot " + juce::String (slot) + " holds " + name + (maker.isNotEmpty() ? " by " + maker : juce::String())
           + ", which could not be loaded (" + info.status
           + "); its settings are kept for the project. Reinstall or authorize the plugin and reopen the project, "
             "or remove the slot with chain_edit unload_slot.";
}

juce::var ToolDispatcher::chainEdit (const juce::var& args)
{
    auto& chain = *rack.chain;
    // Tests presence only, so a key with a value of the wrong type goes on to its own check
    // instead of passing as absent.
    const auto has = [&args] (const char* name) { return args.hasProperty (name); };

    if (! (has ("output_gain_db") || has ("pan") || has ("bypass") || has ("unload_slot") || has ("move") || has ("rack_bypass")))
        return error ("chain_edit needs one of output_gain_db, pan, bypass, unload_slot, move or rack_bypass");

    const int n = chain.size();
    // Collects the step's label, such as "output_gain, pan", and also decides whether a step is
    // made at all.
    juce::StringArray words;

    double gain = 0.0;
    if (has ("output_gain_db"))
    {
        if (! getNumberArg (args, "output_gain_db", gain))
            return error ("output_gain_db must be a number");
        words.add ("output_gain");
    }

    double pan = 0.0;
    if (has ("pan"))
    {
        if (! getNumberArg (args, "pan", pan))
            return error ("pan must be a number between -1 and 1");
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too.
        if (! (pan >= -1.0 && pan <= 1.0))
            return error ("pan must be between -1 and 1");
        words.add ("pan");
    }

    int bypassSlot = -1;
    bool bypassed = false;
    if (has ("bypass"))
    {
        const auto bypass = args.getProperty ("bypass", {});
        if (bypass.getDynamicObject() == nullptr)
            return error ("bypass must be an object {slot, bypassed}");
        if (! getIntArg (bypass, "slot", bypassSlot))
            return error ("bypass.slot must be an integer");
        if (bypassSlot < 0 || bypassSlot >= n)
            return error ("bypass.slot out of range (no plugin in slot " + juce::String (bypassSlot) + ")");
        // Only bypass is refused on a placeholder; unload_slot and move accept one, and unloading
        // is what the note itself may suggest.
        if (const auto note = heldSlotNote (bypassSlot); note.isNotEmpty())
            return error (note);
        if (! bypass.hasProperty ("bypassed"))
            return error ("bypass.bypassed is required");
        bypassed = static_cast<bool> (bypass.getProperty ("bypassed", false));
        words.add ("bypass");
    }

    int unloadSlot = -1;
    if (has ("unload_slot"))
    {
        if (! getIntArg (args, "unload_slot", unloadSlot))
            return error ("unload_slot must be an integer");
        if (unloadSlot < 0 || unloadSlot >= n)
            return error ("unload_slot out of range (no plugin in slot " + juce::String (unloadSlot) + ")");
        words.add ("unload");
    }

    int moveFrom = -1, moveTo = -1;
    if (has ("move"))
    {
        const auto move = args.getProperty ("move", {});
        if (move.getDynamicObject() == nullptr)
            return error ("move must be an object {from, to}");
        if (! getIntArg (move, "from", moveFrom) || ! getIntArg (move, "to", moveTo))
            return error ("move.from and move.to must be integers");
        // With three slots, 0 to 2 pass for both ends; from equal to to is accepted and handed on
        // to moveSlot.
        if (moveFrom < 0 || moveFrom >= n || moveTo < 0 || moveTo >= n)
            return error ("move out of range");
        words.add ("move");
    }

    const auto rackBypass = args.getProperty ("rack_bypass", {});
    if (has ("rack_bypass") && ! rackBypass.isBool())
        return error ("rack_bypass must be true or false");

    // In a chain of four, unloading slot 1 turns slot 3 into slot 2, so a move to 3 in the same
    // call could be read in two ways.
    if (has ("unload_slot") && has ("move"))
        return error ("unload_slot and move renumber the chain; ask for them in separate calls");

    // rack_bypass adds no word, so a call with nothing else skips this block and leaves no history
    // step.
    if (! words.isEmpty())
    {
        // Instance ids, not indexes: the step's capture may run the message loop, and the
        // edits must reach the plug-ins the caller named even if the chain moved meanwhile.
        const std::vector<std::uint64_t> ids { chain.instanceIdAt (bypassSlot), chain.instanceIdAt (unloadSlot),
                                               chain.instanceIdAt (moveFrom), chain.instanceIdAt (moveTo) };
        currentStep = beginStep (words.joinIntoString (", "));
        if (! stepStillValid (currentStep, ids))
        {
            // The step is withdrawn because no edit will follow it; otherwise undo would offer a
            // step that changed nothing.
            rack.history->remove (currentStep);
            return error (chainChangedText);
        }
        bypassSlot = chain.indexOfInstance (ids[0]);
        unloadSlot = chain.indexOfInstance (ids[1]);
        moveFrom = chain.indexOfInstance (ids[2]);
        // The target is followed by its plug-in as well: if the one named at slot 2 now sits at 1,
        // the move goes to 1.
        moveTo = chain.indexOfInstance (ids[3]);
    }

    // Gain out of range is clamped, not refused: 20 becomes 12 and -90 becomes -60. Pan was
    // already refused outside its range.
    if (has ("output_gain_db"))
        chain.setOutputGainDb ((float) juce::jlimit (-60.0, 12.0, gain));
    if (has ("pan"))
        chain.setOutputPan ((float) juce::jlimit (-1.0, 1.0, pan));
    // Bypass comes before unload and move because its index holds only until one of them renumbers
    // the chain.
    if (has ("bypass"))
        chain.setBypass (bypassSlot, bypassed);
    if (has ("unload_slot"))
        chain.unloadSlot (unloadSlot);
    if (has ("move"))
        chain.moveSlot (moveFrom, moveTo);
    if (has ("rack_bypass"))
        chain.setRackBypassed (static_cast<bool> (rackBypass));

    return ok (chainState());
}
} // namespace morlex
