// get_params and set_params: one slot's parameters read and written by name, index or unit.
#include "agent/tools/ParamTools.h"

#include "agent/HeldSlotNote.h"
#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "catalogue/ParamAccess.h"
#include "rack/state/UndoHistory.h"

#include <algorithm>
#include <set>

namespace morlex::tools
{
namespace
{
/** Every maximal run of decimal digits in the text, as whole numbers ("EQ 2 Band 10" gives 2 and 10). */
std::set<juce::int64> numbersInName (const juce::String& text)
{
    // A set, so order and repeats are lost: "Band 2 of 2" gives just 2. touchCompanionSwitches
    // compares these sets for equality.
    std::set<juce::int64> numbers;
    // Growth stops once value passes 17 nines, so it holds at most 18 digits and the
    // multiplication by ten cannot overflow. Two longer runs with the same leading digits
    // therefore count as the same number.
    juce::int64 value = 0;
    // Told apart from value because a run of "0" leaves value at 0 and must still be recorded.
    bool inRun = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c >= '0' && c <= '9')
        {
            // Runs too long for 64 bits saturate: names do not count that high.
            value = value > 99999999999999999LL ? value : value * 10 + (c - '0');
            inRun = true;
        }
        else if (inRun)
        {
            numbers.insert (value);
            value = 0;
            inRun = false;
        }
    }
    // A run that reaches the end of the text has no later character to close it, as in "Band 10".
    if (inRun)
        numbers.insert (value);
    return numbers;
}

/** The rows the keys name: "#<index>" keys by index, the others by name ignoring case, each row once. */
std::vector<ParamAccess::ParamInfo> selectParamRows (const std::vector<ParamAccess::ParamInfo>& rows,
                                                     const juce::StringArray& keys)
{
    // The keys are sorted into indexes and names first, then the rows are walked once. The answer
    // thus keeps the order of the rows, not of the keys, and a key that fits no row is dropped
    // without an error.
    std::set<int> indexes;
    juce::StringArray names;
    for (const auto& key : keys)
    {
        // "#12" and "# 12" both give "12". At most nine digits are taken, since 999999999 still
        // fits an int and a longer number might not.
        const auto digits = key.startsWithChar ('#') ? key.substring (1).trim() : juce::String();
        bool taken = false;
        if (digits.isNotEmpty() && digits.containsOnly ("0123456789") && digits.length() <= 9)
        {
            const auto index = digits.getIntValue();
            for (const auto& row : rows)
                if (row.index == index)
                {
                    indexes.insert (index);
                    taken = true;
                    break;
                }
        }
        // An index key that fits no row is tried as a name, so a parameter really called "#1" can
        // still be found.
        if (! taken)
            names.add (key);
    }

    std::vector<ParamAccess::ParamInfo> selected;
    for (const auto& row : rows)
    {
        // Each name key is used up by the first row it matches. With two rows called "Gain", one
        // key "Gain" selects the first and two such keys select both. A row already chosen by its
        // index uses up a matching name as well.
        const auto named = names.indexOf (row.name, true);
        if (indexes.count (row.index) > 0 || named >= 0)
        {
            selected.push_back (row);
            if (named >= 0)
                names.remove (named);
        }
    }
    return selected;
}

// Returns the refusal text, or an empty string when the slot can be used, in which case slot has
// been filled in. getParams and setParams rely on the last test here: they use the slot's
// processor without testing it for null again.
juce::String checkParamSlot (const RackContext& rack, const juce::var& args, int& slot)
{
    if (! getIntArg (args, "slot", slot))
        return "slot is required and must be an integer";
    if (slot < 0)
        return "slot must be 0 or greater";
    // Asked before the processor test, so that a held slot is answered with its own note and not
    // with the general "no plugin" text.
    if (const auto note = heldSlotNote (*rack.chain, slot); note.isNotEmpty())
        return note;
    if (rack.chain->processorAt (slot) == nullptr)
        return "no plugin in slot " + juce::String (slot);
    return {};
}

// Called by setParams once the values are written, with the indexes it wrote. It matches names by
// the numbers in them: after "Band 3 Gain" is set, a two-state "Band 3 On" is announced again.
void touchCompanionSwitches (juce::AudioProcessor& instance, const std::vector<int>& touched)
{
    // A host that shows a band's switch next to its gain expects the switch announced again
    // when the gain moves; only two-state switches whose numbers match exactly qualify.
    const auto& parameters = instance.getParameters();
    // Switches the caller set in the same call are left out, having just been written themselves.
    const std::set<int> touchedSet (touched.begin(), touched.end());
    // Keeps a switch from being announced twice when several parameters of its band were set, such
    // as "Band 3 Gain" and "Band 3 Freq".
    std::set<int> handled;

    for (const auto index : touched)
    {
        if (index < 0 || index >= parameters.size())
            continue;
        // Without this test a name with no number would match every two-state switch without a
        // number, because two empty sets are equal.
        const auto numbers = numbersInName (parameters[index]->getName (256));
        if (numbers.empty())
            continue;

        // The whole set must match: "EQ 1 Band 2 Gain" holds 1 and 2, so it does not pair with
        // "Band 2 On", which holds only 2.
        for (int other = 0; other < parameters.size(); ++other)
        {
            if (touchedSet.count (other) > 0 || handled.count (other) > 0)
                continue;
            auto& parameter = *parameters[other];
            if (parameter.isDiscrete() && parameter.getNumSteps() == 2 && numbersInName (parameter.getName (256)) == numbers)
            {
                // Writes back the value the switch already has, so the listeners are told while
                // its setting stays.
                parameter.setValueNotifyingHost (parameter.getValue());
                handled.insert (other);
            }
        }
    }
}
} // namespace

juce::var getParams (ToolFrame& frame, const juce::var& args)
{
    const auto& rack = frame.rack();
    int slot = 0;
    if (const auto refused = checkParamSlot (rack, args, slot); refused.isNotEmpty())
        return ToolResult::error (refused);

    auto& instance = *rack.chain->processorAt (slot);
    const auto rows = ParamAccess::describeAll (instance, rack.chain->valueCacheAt (slot));
    // The filters narrow this list in turn, names or prefix first and then meters, while rows
    // stays whole for param_count.
    auto selection = rows;
    bool filtered = false;

    bool namesGiven = false;
    if (args.hasProperty ("names"))
    {
        // The pointer outlives the temporary juce::var because the array is shared by reference
        // with args.
        const auto* names = args.getProperty ("names", {}).getArray();
        if (names == nullptr)
            return ToolResult::error ("names must be an array of parameter names");
        juce::StringArray keys;
        for (const auto& name : *names)
            keys.add (name.toString());
        selection = selectParamRows (rows, keys);
        filtered = true;
        namesGiven = ! names->isEmpty();
    }

    // A names list with entries takes precedence: the prefix is then neither applied nor checked.
    if (args.hasProperty ("prefix") && ! namesGiven)
    {
        juce::String prefix;
        if (! getStringArg (args, "prefix", prefix))
            return ToolResult::error ("prefix must be a non-empty string");
        std::vector<ParamAccess::ParamInfo> kept;
        for (const auto& row : selection)
            if (row.name.startsWithIgnoreCase (prefix))
                kept.push_back (row);
        selection = std::move (kept);
        filtered = true;
    }

    if (args.hasProperty ("meters"))
    {
        const auto meters = args.getProperty ("meters", {});
        if (! meters.isBool())
            return ToolResult::error ("meters must be a boolean");
        // meters: false is accepted and leaves both the selection and the filtered flag as they
        // were.
        if (static_cast<bool> (meters))
        {
            std::vector<ParamAccess::ParamInfo> kept;
            for (const auto& row : selection)
                if (row.readOnly)
                    kept.push_back (row);
            selection = std::move (kept);
            filtered = true;
        }
    }

    auto* result = new juce::DynamicObject();
    result->setProperty ("slot", slot);
    // Counts all the slot's parameters, not those shown, so a caller can tell how many a filter
    // left out.
    result->setProperty ("param_count", (int) rows.size());
    result->setProperty ("filtered", filtered);
    result->setProperty ("params", ParamAccess::toJson (selection));
    noteReadOnlyValues (*result, selection);
    return ToolResult::ok (juce::var (result));
}

void noteReadOnlyValues (juce::DynamicObject& result, const std::vector<ParamAccess::ParamInfo>& shown)
{
    // The hosting layer hands what a plug-in's processor reports to the plug-in's own controller
    // only, so a meter's value is never a live figure, whatever filter showed it.
    const bool any = std::any_of (shown.begin(), shown.end(), [] (const ParamAccess::ParamInfo& row) { return row.readOnly; });
    if (any)
        result.setProperty ("note", "the parameters marked read_only are what the plugin reports (meters and figures of its own); "
                                    "their values are the ones it last reloaded its parameters with (a preset or state change), "
                                    "not live readings: the hosting layer passes what its processor reports on to the plugin's "
                                    "own controller only. Measure the sound for what it does now.");
}

// Values are written inside a history step that is dropped again when the chain moved or no key
// was applied. From the first check on, the plug-in is followed by its instance id, because its
// slot number may change on the way.
juce::var setParams (ToolFrame& frame, const juce::var& args)
{
    const auto& rack = frame.rack();
    auto& chain = *rack.chain;
    int slot = 0;
    if (const auto refused = checkParamSlot (rack, args, slot); refused.isNotEmpty())
        return ToolResult::error (refused);

    const auto params = args.getProperty ("params", {});
    if (params.getDynamicObject() == nullptr)
        return ToolResult::error ("params is required and must be an object of {name: value}");

    const auto instanceId = chain.instanceIdAt (slot);
    auto* instance = chain.processorAt (slot);
    const auto* cache = chain.valueCacheAt (slot);

    const auto step = frame.beginStep ("set_params");
    // instance was fetched before the step began, so it is not dereferenced until this check has
    // shown that the chain still holds it.
    if (! frame.stepStillValid (step, { instanceId }))
    {
        rack.history->remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    const auto set = ParamAccess::setParams (*instance, params, cache);

    // Values already set stay set; the caller learns the chain moved and the revision rises.
    if (! frame.stepStillValid (step, { instanceId }))
    {
        rack.history->remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    // Must follow the second validity check, as it calls into the instance again.
    touchCompanionSwitches (*instance, set.indices);

    const bool applied = ! set.applied.isEmpty();
    if (applied)
        chain.kickInstance (instanceId, 250);

    // Looked up afresh: the answer and the edited mark go to the slot where the plug-in is now,
    // which need not be the one asked for.
    const auto index = chain.indexOfInstance (instanceId);
    if (applied)
        chain.setPresetEdited (index, true);
    else
        rack.history->remove (step);

    // Read after the writes, so the rows shown carry what the plug-in reports now and not the
    // values requested.
    const auto rows = ParamAccess::describeAll (*instance, chain.valueCacheAt (index));
    const std::set<int> touched (set.indices.begin(), set.indices.end());
    std::vector<ParamAccess::ParamInfo> touchedRows;
    for (const auto& row : rows)
        if (touched.count (row.index) > 0)
            touchedRows.push_back (row);

    juce::Array<juce::var> appliedKeys, rejected;
    auto* resolved = new juce::DynamicObject();
    // applied and names run in parallel: entry i of names is the parameter that key i was resolved
    // to.
    for (int i = 0; i < set.applied.size(); ++i)
    {
        appliedKeys.add (set.applied[i]);
        resolved->setProperty (set.applied[i], set.names[i]);
    }
    for (const auto& line : set.rejected)
        rejected.add (line);

    auto* result = new juce::DynamicObject();
    result->setProperty ("slot", index);
    result->setProperty ("applied", appliedKeys);
    result->setProperty ("resolved", juce::var (resolved));
    // Rejected keys do not make the call fail. Even with every key rejected the answer is ok, and
    // setParamsAppliedNothing is what tells that case apart.
    result->setProperty ("rejected", rejected);
    result->setProperty ("param_count", (int) rows.size());
    result->setProperty ("params", ParamAccess::toJson (touchedRows));
    noteReadOnlyValues (*result, touchedRows);
    return ToolResult::ok (juce::var (result));
}


std::vector<ActivityLine> setParamsLines (const FinishedChange& change)
{
    std::vector<ActivityLine> lines;
    const auto* applied = change.result.getProperty ("applied", {}).getArray();
    if (applied == nullptr || applied->isEmpty())
        return lines;

    const auto slot = activity::intMember (change.result, "slot", -1);
    const auto instanceId = change.chain.instanceIdAt (slot);
    // The name comes from the list taken before the change, matched by instance id and not by
    // position. An id of 0 matches nothing, so the line then goes without a plug-in name.
    juce::String name;
    for (const auto& info : change.before)
        if (info.instanceId == instanceId && instanceId != 0)
            name = info.description.name;

    juce::String what;
    // Three keys are still spelled out, as in "set Gain, Freq, Q"; four become "set 4 parameters".
    if (applied->size() > 3)
    {
        what = juce::String (applied->size()) + " parameters";
    }
    else
    {
        juce::StringArray names;
        for (const auto& key : *applied)
            names.add (key.toString());
        what = names.joinIntoString (", ");
    }
    activity::add (lines, "set " + what + activity::onPluginSuffix (name), slot, instanceId);
    return lines;
}

// A result with no applied list counts as nothing applied too, since size() of a juce::var that is
// not an array is 0.
bool setParamsAppliedNothing (const juce::var& result) { return result.getProperty ("applied", {}).size() == 0; }
} // namespace morlex::tools
