// The table of the tools: one row per tool, its handler beside what every caller asks of it.
#include "agent/ToolTable.h"

#include "agent/ToolFrame.h"
#include "agent/ToolResult.h"
#include "agent/tools/CaptureQueue.h"
#include "agent/tools/ChainEdit.h"
#include "agent/tools/DescribePlugin.h"
#include "agent/tools/LoadPlugin.h"
#include "agent/tools/MeasureTool.h"
#include "agent/tools/ParamTools.h"
#include "agent/tools/PresetTools.h"
#include "agent/tools/RackPresetTools.h"
#include "agent/tools/ScanPlugins.h"
#include "agent/tools/UndoRedo.h"

namespace morlex
{
namespace
{
// These four fill the change column for tools whose effect on the rack doesn't depend on the
// arguments. A tool where it does, such as chain_edit, puts a function of its own there that looks
// at them.
RackChange none (const juce::var&) { return RackChange::none; }
RackChange adjusts (const juce::var&) { return RackChange::adjusts; }
RackChange replaces (const juce::var&) { return RackChange::replaces; }
RackChange steps (const juce::var&) { return RackChange::steps; }

// Answers the frame's chain state in an ok envelope. It takes no arguments, and a call that brings
// some is pointed to chain_edit instead of having them silently ignored.
juce::var chainState (ToolKit& kit, const juce::var& args)
{
    // Only an object with members is refused; missing arguments and an empty object both pass.
    if (auto* object = args.getDynamicObject(); object != nullptr && ! object->getProperties().isEmpty())
        return ToolResult::error ("chain_state is read-only; use chain_edit");
    return ToolResult::ok (kit.frame.chainState());
}

using R = Revision;
using E = Effects;
using G = Guard;
using C = Capture;
using W = Window;
using A = Approval;

// name, handler, change, revision rule, effects, guard, capture, window, approval, activity lines, applied nothing
std::vector<ToolRow> makeRows()
{
    // The values are matched to ToolRow's fields by position, so a new field or another order
    // there must be followed in every row. The last two, lines and appliedNothing, may be left out
    // and are then null. The handlers are plain function pointers, which is why the lambdas
    // capture nothing and get all state through the ToolKit. The change and effects columns are
    // separate questions: scan_plugins is none for the rack and still lasting.
    return {
        { "scan_plugins", [] (ToolKit& k, const juce::var& a) { return k.scans.call (a); },
          none, R::unchecked, E::lasting, G::unreported, C::never, W::allowed, A::none },
        { "list_presets", [] (ToolKit& k, const juce::var& a) { return tools::listPresets (k.lookup, a); },
          none, R::unchecked, E::answerOnly, G::unreported, C::never, W::allowed, A::whenForced },
        { "describe_plugin", [] (ToolKit& k, const juce::var& a) { return k.describer.call (a); },
          none, R::unchecked, E::answerOnly, G::unreported, C::unstoredProbe, W::refused, A::whenForced },
        { "load_plugin", [] (ToolKit& k, const juce::var& a) { return tools::loadPlugin (k.frame, k.lookup, a); },
          replaces, R::checked, E::lasting, G::reported, C::never, W::allowed, A::whenForced, tools::loadedPluginLines },
        { "load_held_slot", [] (ToolKit& k, const juce::var& a) { return tools::loadHeldSlot (k.frame, a); },
          adjusts, R::checked, E::lasting, G::unreported, C::never, W::itsOwn, A::none, tools::loadedPluginLines },
        { "load_preset", [] (ToolKit& k, const juce::var& a) { return tools::loadPreset (k.frame, a); },
          replaces, R::checked, E::lasting, G::reported, C::never, W::allowed, A::none, tools::loadPresetLines },
        { "audition_presets", [] (ToolKit& k, const juce::var& a) { return k.captures.auditionNow (a); },
          none, R::unchecked, E::answerOnly, G::unreported, C::always, W::refused, A::none },
        { "get_params", [] (ToolKit& k, const juce::var& a) { return tools::getParams (k.frame, a); },
          none, R::unchecked, E::answerOnly, G::unreported, C::never, W::refused, A::none },
        { "set_params", [] (ToolKit& k, const juce::var& a) { return tools::setParams (k.frame, a); },
          adjusts, R::checked, E::lasting, G::reported, C::never, W::refused, A::none, tools::setParamsLines,
          tools::setParamsAppliedNothing },
        { "chain_state", chainState,
          none, R::unchecked, E::answerOnly, G::unreported, C::never, W::allowed, A::none },
        { "chain_edit", [] (ToolKit& k, const juce::var& a) { return tools::chainEdit (k.frame, a); },
          tools::chainEditChange, R::checked, E::lasting, G::unreported, C::never, W::allowed, A::none, tools::chainEditLines },
        { "measure", [] (ToolKit& k, const juce::var& a) { return tools::measure (k.frame, k.captures, a); },
          none, R::unchecked, E::lasting, G::unreported, C::ofCapture, W::captureOnly, A::none },
        { "save_rack_preset", [] (ToolKit& k, const juce::var& a) { return tools::saveRackPreset (k.frame, a); },
          none, R::unchecked, E::lasting, G::unreported, C::never, W::allowed, A::always },
        { "undo", [] (ToolKit& k, const juce::var& a) { return tools::stepHistory (k.frame, a, tools::HistoryDirection::back); },
          steps, R::checked, E::lasting, G::unreported, C::never, W::allowed, A::none, tools::undoLines },
        { "redo", [] (ToolKit& k, const juce::var& a) { return tools::stepHistory (k.frame, a, tools::HistoryDirection::forward); },
          steps, R::checked, E::lasting, G::unreported, C::never, W::allowed, A::none, tools::redoLines },
        { "list_rack_presets", [] (ToolKit&, const juce::var&) { return tools::listRackPresets(); },
          none, R::unchecked, E::answerOnly, G::unreported, C::never, W::allowed, A::none },
        // A rack preset replaces the whole rack whatever it held, so no revision of it can be stale.
        { "load_rack_preset", [] (ToolKit& k, const juce::var& a) { return tools::loadRackPreset (k.frame, a); },
          replaces, R::unchecked, E::lasting, G::unreported, C::never, W::allowed, A::none, tools::loadRackPresetLines },
    };
}
} // namespace

// The rows are built on the first call and stay unchanged until the program ends, so a pointer to
// a row can be kept.
const std::vector<ToolRow>& toolRows()
{
    // The language lets just one thread initialise a local static while others wait, which is what
    // allows a first call from any thread.
    static const std::vector<ToolRow> rows = makeRows();
    return rows;
}

// Walks the rows in order and compares names with regard to case: "undo" is found, "Undo" is not.
const ToolRow* findTool (const juce::String& name)
{
    // The loop variable has to be a reference, because the address returned must be that of the
    // row in the table and not of a local copy.
    for (const auto& row : toolRows())
        if (name == row.name)
            return &row;
    return nullptr;
}

// Asks the row's change function without running the tool: "undo" gives steps and "get_params"
// gives none. An unknown name gives none as well, so a caller that must tell the two apart needs
// findTool.
RackChange rackChangeOf (const juce::String& tool, const juce::var& args)
{
    const auto* row = findTool (tool);
    return row != nullptr ? row->change (args) : RackChange::none;
}

} // namespace morlex
