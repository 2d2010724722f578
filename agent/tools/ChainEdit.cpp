// chain_edit: output gain, pan, one slot's bypass, unload, move and the whole-rack bypass.
#include "agent/tools/ChainEdit.h"

#include "agent/HeldSlotNote.h"
#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "rack/chain/RackChain.h"
#include "rack/state/UndoHistory.h"

#include <cmath>

namespace morlex::tools
{
// Checks the arguments one by one, then opens a history step, then applies the edits, so a refused
// argument leaves the rack untouched even when the others were good. Several members may come in
// one call and share one step. The has tests decide what runs; the slot variables of absent
// members keep -1 until the step and are not used for an edit.
juce::var chainEdit (ToolFrame& frame, const juce::var& args)
{
    const auto& rack = frame.rack();
    auto& chain = *rack.chain;
    const auto has = [&args] (const char* name) { return args.hasProperty (name); };

    if (! (has ("output_gain_db") || has ("pan") || has ("bypass") || has ("unload_slot") || has ("move") || has ("rack_bypass")))
        return ToolResult::error ("chain_edit needs one of output_gain_db, pan, bypass, unload_slot, move or rack_bypass");

    // The slot count that the range checks below use. It holds for the chain as the caller saw it,
    // which is why the slots are turned into instance ids before the step begins.
    const int n = chain.size();
    // Collects one word per edit that belongs in the history; joined, they label the step. An
    // empty list later means that no step is opened.
    juce::StringArray words;

    double gain = 0.0;
    if (has ("output_gain_db"))
    {
        if (! getNumberArg (args, "output_gain_db", gain))
            return ToolResult::error ("output_gain_db must be a number");
        words.add ("output_gain");
    }

    double pan = 0.0;
    if (has ("pan"))
    {
        if (! getNumberArg (args, "pan", pan))
            return ToolResult::error ("pan must be a number between -1 and 1");
        // Written as a negated range test so that a NaN is refused too: both comparisons are false
        // for it, whereas pan < -1 || pan > 1 would let it through.
        if (! (pan >= -1.0 && pan <= 1.0))
            return ToolResult::error ("pan must be between -1 and 1");
        words.add ("pan");
    }

    int bypassSlot = -1;
    bool bypassed = false;
    if (has ("bypass"))
    {
        const auto bypass = args.getProperty ("bypass", {});
        if (bypass.getDynamicObject() == nullptr)
            return ToolResult::error ("bypass must be an object {slot, bypassed}");
        if (! getIntArg (bypass, "slot", bypassSlot))
            return ToolResult::error ("bypass.slot must be an integer");
        if (bypassSlot < 0 || bypassSlot >= n)
            return ToolResult::error ("bypass.slot out of range (no plugin in slot " + juce::String (bypassSlot) + ")");
        // A slot in range can still refuse a bypass: a non-empty note is the reason and becomes
        // the error. Unload and move do not ask this, so they accept any slot in range.
        if (const auto note = heldSlotNote (*rack.chain, bypassSlot); note.isNotEmpty())
            return ToolResult::error (note);
        if (! bypass.hasProperty ("bypassed"))
            return ToolResult::error ("bypass.bypassed is required");
        bypassed = static_cast<bool> (bypass.getProperty ("bypassed", false));
        words.add ("bypass");
    }

    int unloadSlot = -1;
    if (has ("unload_slot"))
    {
        if (! getIntArg (args, "unload_slot", unloadSlot))
            return ToolResult::error ("unload_slot must be an integer");
        if (unloadSlot < 0 || unloadSlot >= n)
            return ToolResult::error ("unload_slot out of range (no plugin in slot " + juce::String (unloadSlot) + ")");
        words.add ("unload");
    }

    int moveFrom = -1, moveTo = -1;
    if (has ("move"))
    {
        const auto move = args.getProperty ("move", {});
        if (move.getDynamicObject() == nullptr)
            return ToolResult::error ("move must be an object {from, to}");
        if (! getIntArg (move, "from", moveFrom) || ! getIntArg (move, "to", moveTo))
            return ToolResult::error ("move.from and move.to must be integers");
        // Both ends must name an occupied slot. With three plug-ins, 0 to 2 is accepted and 0 to 3
        // is refused, although 3 would be the first free place.
        if (moveFrom < 0 || moveFrom >= n || moveTo < 0 || moveTo >= n)
            return ToolResult::error ("move out of range");
        words.add ("move");
    }

    // A missing member reads as a void var, which is not a bool either, so presence has to be
    // tested before the type. No word is added here: the whole-rack bypass does not enter the
    // step.
    const auto rackBypass = args.getProperty ("rack_bypass", {});
    if (has ("rack_bypass") && ! rackBypass.isBool())
        return ToolResult::error ("rack_bypass must be true or false");

    // Each of the two shifts the indexes the other was given in. After unloading slot 0, a move
    // from 2 would mean the plug-in that stood at 3, so the pair is refused before anything is
    // touched.
    if (has ("unload_slot") && has ("move"))
        return ToolResult::error ("unload_slot and move renumber the chain; ask for them in separate calls");

    // With rack_bypass alone the list is empty and no history step is made, which agrees with
    // chainEditChange calling that case no change.
    if (! words.isEmpty())
    {
        // Instance ids, not indexes: the step's capture may run the message loop, and the
        // edits must reach the plug-ins the caller named even if the chain moved meanwhile.
        const std::vector<std::uint64_t> ids { chain.instanceIdAt (bypassSlot), chain.instanceIdAt (unloadSlot),
                                               chain.instanceIdAt (moveFrom), chain.instanceIdAt (moveTo) };
        const auto step = frame.beginStep (words.joinIntoString (", "));
        if (! frame.stepStillValid (step, ids))
        {
            // Nothing has been edited yet, so the step is taken out again; otherwise the history
            // would keep an entry for a call that was refused.
            rack.history->remove (step);
            return ToolResult::error (ToolResult::chainChangedText);
        }
        // Back from ids to indexes in the chain as it stands now. If the plug-in named as slot 2
        // has meanwhile slid to 1, the edit goes to 1.
        bypassSlot = chain.indexOfInstance (ids[0]);
        unloadSlot = chain.indexOfInstance (ids[1]);
        moveFrom = chain.indexOfInstance (ids[2]);
        moveTo = chain.indexOfInstance (ids[3]);
    }

    // Unlike pan, an excessive gain is not refused but limited: 20 dB becomes 12 and -90 dB
    // becomes -60.
    if (has ("output_gain_db"))
        chain.setOutputGainDb ((float) juce::jlimit (-60.0, 12.0, gain));
    if (has ("pan"))
        chain.setOutputPan ((float) juce::jlimit (-1.0, 1.0, pan));
    // Bypass has to come before the move, since both indexes were resolved against the same order.
    // For bypass of slot 0 with a move from 0 to 2, moving first would leave another plug-in at 0
    // to be bypassed.
    if (has ("bypass"))
        chain.setBypass (bypassSlot, bypassed);
    if (has ("unload_slot"))
        chain.unloadSlot (unloadSlot);
    if (has ("move"))
        chain.moveSlot (moveFrom, moveTo);
    if (has ("rack_bypass"))
        chain.setRackBypassed (static_cast<bool> (rackBypass));

    // Read after all edits, so the caller gets the new slot numbers and need not work them out.
    return ToolResult::ok (frame.chainState());
}

namespace
{
// The name comes from the slots as they were before the call, because an unloaded plug-in can no
// longer be looked up in the chain. A bad index gives an empty text, which orElse replaces with a
// general word.
juce::String beforeSlotName (const std::vector<RackChain::SlotInfo>& before, int index)
{
    if (index < 0 || index >= (int) before.size())
        return {};
    return before[(size_t) index].description.name;
}

juce::String orElse (const juce::String& text, const char* fallback) { return text.isNotEmpty() ? text : juce::String (fallback); }

/** A slot named by its index before the call, where it stands now. */
ActivityLine lineForBeforeSlot (const FinishedChange& change, int index)
{
    ActivityLine line;
    // An index outside the old chain returns the line with its default values, so the caller still
    // gets a line to add its text to.
    if (index < 0 || index >= (int) change.before.size())
        return line;
    // The id links the two orders: it is read at the old index and then searched for in the
    // present chain. A plug-in moved from 0 to 2 is found by index 0 in before and gets slot 2.
    line.instanceId = change.before[(size_t) index].instanceId;
    line.slot = change.chain.indexOfInstance (line.instanceId);
    return line;
}
} // namespace

// Sorts a call by its arguments alone, without a look at the rack. The strongest effect wins, so
// the order of the tests matters: a call with both pan and move counts as replaces, not adjusts.
// Arguments that are no object count as none.
RackChange chainEditChange (const juce::var& args)
{
    const auto* object = args.getDynamicObject();
    if (object == nullptr)
        return RackChange::none;
    if (object->hasProperty ("unload_slot") || object->hasProperty ("move"))
        return RackChange::replaces;
    // Tested by presence, whatever the value: a change the handler then refuses is still a change it was asked for.
    for (const auto* member : { "output_gain_db", "pan", "bypass" })
        if (object->hasProperty (member))
            return RackChange::adjusts;
    return RackChange::none;
}

// Builds the lines from the arguments of the finished call, with names from the chain before it
// and positions from the chain now. Lines that concern no present slot carry slot -1 and id 0.
std::vector<ActivityLine> chainEditLines (const FinishedChange& change)
{
    const auto& args = change.args;
    std::vector<ActivityLine> lines;

    double gain = 0.0;
    // The plus sign is added by hand because the number conversion writes a sign just for negative
    // values: 3 reads "+3.0 dB", -6 reads "-6.0 dB" and 0 reads "+0.0 dB".
    if (getNumberArg (args, "output_gain_db", gain))
        activity::add (lines, "output gain " + juce::String (gain >= 0.0 ? "+" : "") + juce::String (gain, 1) + " dB", -1, 0);

    double pan = 0.0;
    if (getNumberArg (args, "pan", pan))
    {
        // Pan is shown as a side and a whole percentage, so -0.25 reads "pan L25". Below 0.005 the
        // percentage would round to 0, and the text says centre instead of "L0" or "R0".
        const auto magnitude = std::abs (pan);
        activity::add (lines,
                       magnitude < 0.005 ? juce::String ("pan centre")
                                         : "pan " + juce::String (pan < 0.0 ? "L" : "R") + juce::String ((int) std::round (magnitude * 100.0)),
                       -1, 0);
    }

    if (args.hasProperty ("bypass"))
    {
        const auto bypass = args.getProperty ("bypass", {});
        const auto index = activity::intMember (bypass, "slot", -1);
        const auto line = lineForBeforeSlot (change, index);
        const bool bypassed = static_cast<bool> (bypass.getProperty ("bypassed", false));
        activity::add (lines, (bypassed ? "bypassed " : "enabled ") + orElse (beforeSlotName (change.before, index), "a slot"),
                       line.slot, line.instanceId);
    }

    if (args.hasProperty ("unload_slot"))
        activity::add (lines, "removed " + orElse (beforeSlotName (change.before, activity::intMember (args, "unload_slot", -1)), "a plugin"),
                       -1, 0);

    if (args.hasProperty ("move"))
    {
        const auto from = activity::intMember (args.getProperty ("move", {}), "from", -1);
        const auto line = lineForBeforeSlot (change, from);
        auto text = "moved " + orElse (beforeSlotName (change.before, from), "a plugin");
        // Slots count from 0 in the chain and from 1 in the text, so index 2 reads "to slot 3". If
        // the plug-in is no longer in the chain, the position is left out.
        if (line.slot >= 0)
            text << " to slot " << (line.slot + 1);
        activity::add (lines, text, line.slot, line.instanceId);
    }
    return lines;
}
} // namespace morlex::tools
