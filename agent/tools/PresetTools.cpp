// list_presets and load_preset: the hosted plug-ins' presets in their vendors' formats.
#include "agent/tools/PresetTools.h"

#include "agent/HeldSlotNote.h"
#include "agent/PluginLookup.h"
#include "agent/ToolArgs.h"
#include "agent/ToolPaging.h"
#include "agent/ToolResult.h"
#include "agent/tools/AvailableNames.h"
#include "agent/tools/ParamTools.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/PresetListing.h"
#include "catalogue/PresetLoading.h"
#include "rack/chain/RackChain.h"
#include "rack/state/UndoHistory.h"

#include <cmath>

namespace morlex::tools
{
namespace
{
bool presetMatches (const PresetEntry& entry, const juce::String& query)
{
    // The entry's name and category are lowered but the query is compared as given, so the caller
    // has to pass it in lower case. An empty query keeps the entry.
    return query.isEmpty() || entry.name.toLowerCase().contains (query) || entry.category.toLowerCase().contains (query);
}
} // namespace

std::vector<ParamAccess::ParamInfo> changedParams (const std::vector<ParamAccess::ParamInfo>& beforeLoad,
                                                                   const std::vector<ParamAccess::ParamInfo>& afterLoad)
{
    std::vector<ParamAccess::ParamInfo> changed;
    for (const auto& after : afterLoad)
    {
        // Pairs the entries by parameter index rather than by place in the list, so the two lists
        // may differ in length or order.
        const auto it = std::find_if (beforeLoad.begin(), beforeLoad.end(),
                                      [&] (const ParamAccess::ParamInfo& b) { return b.index == after.index; });
        // A new index, another text or a move of at least 0.000001 counts as a change; 0.5 to
        // 0.5000002 under the same text does not. A parameter that exists only before the load is
        // not reported, because the loop walks the later list.
        if (it == beforeLoad.end() || it->text != after.text || std::abs (it->normalized - after.normalized) >= 1e-6f)
            changed.push_back (after);
    }
    return changed;
}

juce::var listPresets (const PluginLookup& lookup, const juce::var& args)
{
    juce::String pluginId;
    if (! getStringArg (args, "plugin_id", pluginId))
        return ToolResult::error ("plugin_id is required");
    ToolPage page;
    if (const auto pageError = page.read (args); pageError.isNotEmpty())
        return ToolResult::error (pageError);

    const auto description = lookup.findPlugin (pluginId);
    if (! description)
        return ToolResult::error ("unknown plugin_id: " + pluginId);
    if (const auto refusal = lookup.refusalFor (*description); refusal.isNotEmpty())
        return ToolResult::error (refusal);

    // The rack's own instance when the plug-in is loaded: no second copy is made.
    HostedInstance temporary;
    juce::String instanceError;
    auto* instance = lookup.instanceToRead (*description, args, temporary, instanceError);
    if (instance == nullptr)
        return ToolResult::error (instanceError);

    // The morlex:: is needed: inside this namespace the plain name finds the tool function of the
    // same name first. The presets are read here, before a temporary instance is released below.
    const auto entries = morlex::listPresets (*instance, *description);
    if (temporary != nullptr)
    {
        // The instance pointer may refer to this temporary, so nothing after this block may use
        // it.
        temporary->releaseResources();
        temporary.reset();
    }

    const bool includeUnloadable = argIsTrue (args, "include_unloadable");
    const auto query = queryArg (args);
    std::vector<PresetEntry> kept;
    for (const auto& entry : entries)
        if ((entry.loadable || includeUnloadable) && presetMatches (entry, query))
            kept.push_back (entry);
    // Filtering comes before paging, so a page is cut from the matching presets and not from the
    // full list. The array handed to the page belongs to json, which therefore stays in scope
    // until the answer is built.
    const auto json = presetsToJson (kept);

    auto* result = new juce::DynamicObject();
    result->setProperty ("plugin_id", pluginId);
    page.answer (*result, "presets", *json.getArray());
    return ToolResult::ok (juce::var (result));
}

juce::var loadPreset (ToolFrame& frame, const juce::var& args)
{
    const auto& rack = frame.rack();
    auto& chain = *rack.chain;
    auto& history = *rack.history;

    int slot = 0;
    if (! getIntArg (args, "slot", slot))
        return ToolResult::error ("slot is required and must be an integer");
    if (slot < 0)
        return ToolResult::error ("slot must be 0 or greater");
    if (slot < chain.size())
        if (const auto note = heldSlotNote (*rack.chain, slot); note.isNotEmpty())
            return ToolResult::error (note);

    auto* instance = chain.processorAt (slot);
    if (instance == nullptr)
        return ToolResult::error ("no plugin in slot " + juce::String (slot));
    // Kept because the slot number is only a position: the checks and the lookup after the load go
    // by this id.
    const auto instanceId = chain.instanceIdAt (slot);
    const auto* cache = chain.valueCacheAt (slot);

    juce::String wanted;
    if (! getStringArg (args, "preset", wanted))
        return ToolResult::error ("preset is required");

    const auto infos = chain.slotInfos();
    // The infos are a list of their own, so their length is checked before the slot indexes into
    // them.
    if (slot >= (int) infos.size())
        return ToolResult::error ("no plugin in slot " + juce::String (slot));
    const auto description = infos[(size_t) slot].description;
    const auto entries = morlex::listPresets (*instance, description);

    // "Category/Name" tells apart two presets of the same name.
    const auto found = std::find_if (entries.begin(), entries.end(), [&] (const PresetEntry& e) {
        // The first match in list order wins. With "Bass/Warm" listed before "Pad/Warm", asking
        // for "Warm" gives the bass preset, while "Pad/Warm" reaches the second. Case is ignored
        // in both forms.
        return e.name.equalsIgnoreCase (wanted) || (e.category.isNotEmpty() && (e.category + "/" + e.name).equalsIgnoreCase (wanted));
    });
    if (found == entries.end())
    {
        juce::StringArray names;
        for (const auto& e : entries)
            names.add (e.name);
        return ToolResult::error ("preset not found: " + wanted + availableNamesTail (names));
    }
    const auto entry = *found;

    // Has to be read ahead of the load, since the list of changed parameters comes from comparing
    // this snapshot with the one taken afterwards.
    const auto beforeLoad = ParamAccess::describeAll (*instance, cache);

    const auto step = frame.beginStep ("load_preset");
    // The instance pointer was fetched before the step began, so it is used again only once this
    // check has passed. Each failing return from here on removes the step, which keeps a load that
    // did not complete out of the history.
    if (! frame.stepStillValid (step, { instanceId }))
    {
        history.remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    juce::String loadError;
    chain.withHeldInstance (instanceId, [&] { loadError = morlex::loadPreset (*instance, entry); });
    if (loadError.isNotEmpty())
    {
        history.remove (step);
        return ToolResult::error (loadError);
    }
    // Checked a second time because the load itself may have altered the chain; the code below
    // relies on the instance still being in it.
    if (! frame.stepStillValid (step, { instanceId }))
    {
        history.remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    // Looked up again by id, as the plug-in may no longer sit at the requested position. The
    // preset name, the value cache and the reported slot below use this index instead of the
    // argument.
    const auto index = chain.indexOfInstance (instanceId);
    chain.setPresetName (index, entry.name);

    const auto afterLoad = ParamAccess::describeAll (*instance, chain.valueCacheAt (index));
    const auto changed = changedParams (beforeLoad, afterLoad);

    auto* result = new juce::DynamicObject();
    result->setProperty ("slot", index);
    result->setProperty ("preset", entry.name);
    result->setProperty ("param_count", (int) afterLoad.size());
    result->setProperty ("changed_count", (int) changed.size());
    // Both choices are const vectors of one type, so the reference binds to one of them without a
    // copy. The two counts above stay the same whichever list is shown.
    const auto& shown = argIsTrue (args, "full") ? afterLoad : changed;
    result->setProperty ("params", ParamAccess::toJson (shown));
    noteReadOnlyValues (*result, shown);
    result->setProperty ("chain", frame.chainState());
    return ToolResult::ok (juce::var (result));
}

std::vector<ActivityLine> loadPresetLines (const FinishedChange& change)
{
    std::vector<ActivityLine> lines;
    const auto slot = activity::intMember (change.result, "slot", -1);
    const auto preset = change.result.getProperty ("preset", {}).toString();
    // A result that carries no preset name gives an empty list, so no activity is shown for it.
    if (preset.isNotEmpty())
        activity::add (lines, "loaded preset " + preset + activity::onPluginSuffix (activity::chainSlotName (change.result, slot)),
                       slot, change.chain.instanceIdAt (slot));
    return lines;
}
} // namespace morlex::tools
