// save_rack_preset, list_rack_presets and load_rack_preset: whole chains kept as files.
#include "agent/tools/RackPresetTools.h"

#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "agent/tools/AvailableNames.h"
#include "rack/state/RackDocument.h"
#include "rack/state/RackPresets.h"
#include "rack/state/UndoHistory.h"

namespace morlex::tools
{
namespace
{
// A missing name and one made of blanks both come back empty, so the callers need a single
// isEmpty() test.
juce::String trimmedName (const juce::var& args)
{
    juce::String name;
    getStringArg (args, "name", name);
    return name.trim();
}
} // namespace

juce::var saveRackPreset (ToolFrame& frame, const juce::var& args)
{
    const auto& rack = frame.rack();
    const auto name = trimmedName (args);
    if (name.isEmpty())
        return ToolResult::error ("name required");
    if (const auto folderError = rackPresetFolderError(); folderError.isNotEmpty())
        return ToolResult::error (folderError);

    // A file that another name maps to is that preset's, overwrite or not.
    if (const auto clash = rackPresetClash (name); clash.isNotEmpty())
        return ToolResult::error (clash);
    const bool overwrite = args.hasProperty ("overwrite") && argIsTrue (args, "overwrite");
    // Read before the save, because afterwards the file exists in either case. The answer's
    // "overwritten" reports this earlier state.
    const bool existed = rackPresetFile (name).existsAsFile();
    if (existed && ! overwrite)
        return ToolResult::error ("rack preset \"" + name + "\" already exists; pass overwrite: true to replace it or choose another name");

    juce::String saveError;
    // The morlex:: picks the function that writes the file; the plain name would find this tool
    // function.
    const auto path = morlex::saveRackPreset (*rack.chain, name, saveError);
    if (saveError.isNotEmpty())
        return ToolResult::error (saveError);

    auto* result = new juce::DynamicObject();
    result->setProperty ("name", name);
    result->setProperty ("file", path);
    result->setProperty ("overwritten", existed);
    return ToolResult::ok (juce::var (result));
}

juce::var listRackPresets()
{
    if (const auto folderError = rackPresetFolderError(); folderError.isNotEmpty())
        return ToolResult::error (folderError);

    juce::Array<juce::var> presets;
    for (const auto& name : morlex::listRackPresets())
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("name", name);
        presets.add (juce::var (entry));
    }
    auto* result = new juce::DynamicObject();
    result->setProperty ("presets", presets);
    return ToolResult::ok (juce::var (result));
}

juce::var loadRackPreset (ToolFrame& frame, const juce::var& args)
{
    const auto& rack = frame.rack();
    auto& history = *rack.history;

    const auto name = trimmedName (args);
    if (name.isEmpty())
        return ToolResult::error ("name is required (list_rack_presets names the saved rack presets)");
    if (const auto folderError = rackPresetFolderError(); folderError.isNotEmpty())
        return ToolResult::error (folderError);

    juce::String readError;
    // Read before a history step begins, so a preset that is missing or unreadable leaves the
    // history untouched.
    const auto preset = readRackPreset (name, readError);
    if (preset.isVoid())
    {
        juce::String tail;
        // The saved names are offered only when the file is absent. If it exists but could not be
        // read, another name would not help, and the read error stands alone.
        if (! rackPresetFile (name).existsAsFile())
        {
            const auto saved = morlex::listRackPresets();
            tail = saved.isEmpty() ? juce::String (" (no rack presets are saved yet)") : availableNamesTail (saved);
        }
        return ToolResult::error (readError + tail);
    }

    const auto step = frame.beginStep ("load_rack_preset");
    // Tests just that the step is still in the history. Unlike loading a plug-in's preset, this
    // call holds no instance whose presence would matter.
    if (! history.contains (step))
        return ToolResult::error (ToolResult::chainChangedText);

    juce::StringArray restoreErrors;
    try
    {
        // The callback lets the restore ask whether its step still exists. It captures the history
        // by reference and the step by value, and both outlive the call.
        restoreErrors = applyRackPreset (*rack.chain, preset, [&history, step] { return history.contains (step); });
    }
    catch (...)
    {
        // An exception would otherwise leave the step behind for a load that did not finish. It is
        // rethrown, so the caller still sees it.
        history.remove (step);
        throw;
    }
    // One line equal to this text means the load was given up because the chain changed. Other
    // lines are problems met while restoring: they go into "restore_errors" and the call still
    // answers ok, so a caller has to look at that list to learn whether the whole chain came back.
    if (restoreErrors.size() == 1 && restoreErrors[0] == ToolResult::chainChangedText)
    {
        history.remove (step);
        return ToolResult::error (ToolResult::chainChangedText);
    }

    auto* result = new juce::DynamicObject();
    result->setProperty ("name", name);
    result->setProperty ("chain", frame.chainState());
    juce::Array<juce::var> errors;
    for (const auto& line : restoreErrors)
        errors.add (line);
    result->setProperty ("restore_errors", errors);
    return ToolResult::ok (juce::var (result));
}

std::vector<ActivityLine> loadRackPresetLines (const FinishedChange& change)
{
    std::vector<ActivityLine> lines;
    const auto name = change.result.getProperty ("name", {}).toString();
    // The line concerns the whole chain, so -1 and 0 stand where a slot and an instance id would
    // go. A result without a name gives no line.
    if (name.isNotEmpty())
        activity::add (lines, "loaded rack preset " + name, -1, 0);
    return lines;
}
} // namespace morlex::tools
