// load_plugin and load_held_slot: a plug-in into a slot, inside one history step.
#include "agent/tools/LoadPlugin.h"

#include "agent/PluginLookup.h"
#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "agent/tools/ParamTools.h"
#include "catalogue/CrashGuard.h"
#include "catalogue/ParamAccess.h"
#include "rack/chain/RackChain.h"
#include "rack/state/RackDocument.h"
#include "rack/state/UndoHistory.h"

namespace morlex::tools
{
namespace
{
// How many parameter names a load lists unless full is asked for.
constexpr int namesShown = 40;

// Puts a loaded slot into the chain, in place of replaceId or as an addition when that is 0. True
// means that the slot is in the chain and its history step still exists. On false the new slot is
// not kept, and the caller removes the step. It takes over the slot in either case.
bool placeLoadedSlot (ToolFrame& frame, RackChain::SlotPtr slot, std::uint64_t step, std::uint64_t replaceId,
                      std::uint64_t& newId)
{
    const auto& rack = frame.rack();
    auto& chain = *rack.chain;
    auto& history = *rack.history;
    // Read before the slot is moved into the chain, since the pointer is empty afterwards. The
    // callers find the plug-in again by this id.
    newId = slot->instanceId;

    // Loading ran plug-in code, which may have run the message loop and let another change in.
    if (! frame.stepStillValid (step, { replaceId }))
        return false;
    if (! chain.insertSlot (std::move (slot), replaceId))
        return false;
    if (history.contains (step))
        return true;

    // The step went while the slot was placed (the leaving plug-in's retiring ran code too).
    // The replaced slot is parked under the dispatch's use guard: it goes back as it was, so
    // the refusal leaves the rack exactly as the call found it.
    if (replaceId == 0 || ! chain.reinstateParked (replaceId, newId))
        chain.unloadSlot (chain.indexOfInstance (newId));
    return false;
}
} // namespace

// Settles all refusals first, then opens the step, loads the plug-in and places it. The step has
// to begin before the load so that it holds the rack as it was. Each failure up to the placing
// removes the step again.
juce::var loadPlugin (ToolFrame& frame, const PluginLookup& lookup, const juce::var& args)
{
    const auto& rack = frame.rack();
    auto& chain = *rack.chain;
    auto& history = *rack.history;
    const auto lastSlot = juce::String (RackChain::maxSlots - 1);

    int slot = 0;
    if (! getIntArg (args, "slot", slot))
        return ToolResult::error ("slot is required and must be an integer 0-" + lastSlot);
    // Tested before the plain range check, so a caller who aims past the end of a full rack is
    // told to replace or unload instead of just that the number is wrong.
    if (slot >= RackChain::maxSlots && chain.size() >= RackChain::maxSlots)
        return ToolResult::error ("the rack is full (" + juce::String (RackChain::maxSlots) + " plugins): replace one (slot 0-" + lastSlot
                      + ") or unload one first");
    if (slot < 0 || slot >= RackChain::maxSlots)
        return ToolResult::error ("slot out of range (0-" + lastSlot + ")");

    juce::String pluginId;
    juce::var failure;
    const auto description = lookup.pluginNamedIn (args, pluginId, failure);
    if (! description)
        return failure;
    // A non-empty warning stops the load here, before a step exists that would have to be removed.
    if (const auto warning = lookup.applyForce (*description, args); warning.isNotEmpty())
        return ToolResult::error (warning);

    // An occupied slot is replaced, a free one gives 0 for an addition. With three plug-ins, slot
    // 1 takes the id standing there, while slots 3 and 5 both give 0.
    const auto replaceId = slot < chain.size() ? chain.instanceIdAt (slot) : std::uint64_t (0);

    const auto step = frame.beginStep ("load_plugin");
    if (! frame.stepStillValid (step, { replaceId }))
    {
        history.remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    juce::String loadError;
    auto loaded = chain.loadPlugin (*description, nullptr, nullptr, loadError);
    if (loaded == nullptr)
    {
        history.remove (step);
        return ToolResult::error (loadError);
    }

    std::uint64_t newId = 0;
    if (! placeLoadedSlot (frame, std::move (loaded), step, replaceId, newId))
    {
        history.remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    // The index is asked from the chain, not taken from the request: with three plug-ins and slot
    // 5 requested, the plug-in need not stand at 5.
    const auto landed = chain.indexOfInstance (newId);
    auto* instance = chain.processorAt (landed);
    if (instance == nullptr)
        return ToolResult::error ("plugin loaded but no instance in slot " + juce::String (landed));

    const auto rows = ParamAccess::describeAll (*instance, chain.valueCacheAt (landed));
    const bool full = argIsTrue (args, "full");

    auto* result = new juce::DynamicObject();
    result->setProperty ("slot", landed);
    result->setProperty ("param_count", (int) rows.size());
    juce::Array<juce::var> names;
    // With 100 parameters the result has 40 names and names_truncated, or all 100 when full is
    // set. param_count gives the true number in both cases.
    const auto shown = full ? rows.size() : std::min (rows.size(), (size_t) namesShown);
    for (size_t i = 0; i < shown; ++i)
        names.add (rows[i].name);
    result->setProperty ("param_names", names);
    if (full)
    {
        result->setProperty ("params", ParamAccess::toJson (rows));
        noteReadOnlyValues (*result, rows);
    }
    else if (rows.size() > (size_t) namesShown)
        result->setProperty ("names_truncated", true);
    result->setProperty ("chain", frame.chainState());
    return ToolResult::ok (juce::var (result));
}

// Loads the plug-in that a held slot stands for and puts it in that slot's place, with the same
// steps as loadPlugin: begin, load, place, and remove the step on failure.
juce::var loadHeldSlot (ToolFrame& frame, const juce::var& args)
{
    const auto& rack = frame.rack();
    auto& chain = *rack.chain;
    auto& history = *rack.history;

    int slot = 0;
    if (! getIntArg (args, "slot", slot))
        return ToolResult::error ("slot is required and must be an integer");

    const auto infos = chain.slotInfos();
    if (slot < 0 || slot >= (int) infos.size() || ! infos[(size_t) slot].held)
        return ToolResult::error ("slot " + juce::String (slot) + " holds no plugin waiting to be loaded");
    // A copy, because the step, the load and the replacement may all change the chain. The
    // description, the stored state and the id are still needed after that, and the slot number
    // may no longer fit.
    const auto held = infos[(size_t) slot];

    const auto step = frame.beginStep ("load_held_slot");
    if (! frame.stepStillValid (step, { held.instanceId }))
    {
        history.remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    juce::String loadError;
    // Builds the new slot from the description and the state kept in the held slot, so the plug-in
    // comes back with its saved settings. The held slot stays in the chain until the placing
    // succeeds.
    auto loaded = loadSlotFromJson (chain, held.description, held.heldSlotJson, loadError);
    if (loaded == nullptr)
    {
        history.remove (step);
        return ToolResult::error ("could not load " + held.description.name + ": " + loadError);
    }

    std::uint64_t newId = 0;
    if (! placeLoadedSlot (frame, std::move (loaded), step, held.instanceId, newId))
    {
        history.remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    // The user chose to load it: a suspect is forgiven once it has run for a while.
    if (rack.crashGuard != nullptr && rack.crashGuard->findSuspect (held.description.fileOrIdentifier))
        rack.crashGuard->forgiveLater (held.description.fileOrIdentifier);

    auto* result = new juce::DynamicObject();
    result->setProperty ("slot", chain.indexOfInstance (newId));
    result->setProperty ("chain", frame.chainState());
    return ToolResult::ok (juce::var (result));
}

// Takes slot and name from the call's result, not from its arguments, so the line shows where the
// plug-in landed. If the result names no plug-in in that slot, no line is written.
std::vector<ActivityLine> loadedPluginLines (const FinishedChange& change)
{
    std::vector<ActivityLine> lines;
    const auto slot = activity::intMember (change.result, "slot", -1);
    const auto name = activity::chainSlotName (change.result, slot);
    if (name.isNotEmpty())
        activity::add (lines, "loaded " + name, slot, change.chain.instanceIdAt (slot));
    return lines;
}
} // namespace morlex::tools
