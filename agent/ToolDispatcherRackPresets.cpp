// save_rack_preset, list_rack_presets and load_rack_preset: whole chains kept as files.
#include "agent/ToolDispatcher.h"

#include "agent/ToolArgs.h"
#include "rack/state/RackDocument.h"
#include "rack/state/RackPresets.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
namespace
{
// Saves, lists and loads whole chains under a name. Each call checks the preset folder before it
// goes to the files, and saving and loading first trim the name and refuse an empty one. Loading
// reads the preset before it opens a history step, then applies it with a test that the step still
// exists. An exception or a changed chain withdraws the step, while other restore errors are
// returned with a successful reply.
constexpr int namesInMiss = 20;

// The result of getStringArg is not tested, because callers check for an empty name: "  Drums "
// becomes "Drums", and a name of blanks is refused.
juce::String trimmedName (const juce::var& args)
{
    juce::String name;
    getStringArg (args, "name", name);
    return name.trim();
}
} // namespace

juce::var ToolDispatcher::saveRackPreset (const juce::var& args)
{
    const auto name = trimmedName (args);
    if (name.isEmpty())
        return error ("name required");
    if (const auto folderError = rackPresetFolderError(); folderError.isNotEmpty())
        return error (folderError);

    const bool overwrite = args.hasProperty ("overwrite") && argIsTrue (args, "overwrite");
    // Read before saving, since afterwards the file would exist either way; it is also what
    // "overwritten" reports.
    const bool existed = rackPresetFile (name).existsAsFile();
    if (existed && ! overwrite)
        return error ("rack preset \"" + name + "\" already exists; pass overwrite: true to replace it or choose another name");

    // With overwrite the file the name maps to is replaced even when it was saved under a
    // name that maps to the same file ("Drums: #2" and "Drums_ _2").
    juce::String saveError;
    const auto path = morlex::saveRackPreset (*rack.chain, name, saveError,
                                              overwrite ? OtherPresetFile::replace : OtherPresetFile::refuse);
    if (saveError.isNotEmpty())
        return error (saveError);

    auto* result = new juce::DynamicObject();
    result->setProperty ("name", name);
    result->setProperty ("file", path);
    result->setProperty ("overwritten", existed);
    return ok (juce::var (result));
}

juce::var ToolDispatcher::listRackPresets (const juce::var&)
{
    if (const auto folderError = rackPresetFolderError(); folderError.isNotEmpty())
        return error (folderError);

    juce::Array<juce::var> presets;
    // The morlex:: qualifier is needed: inside the class the plain name finds the member function,
    // which hides the free one.
    for (const auto& name : morlex::listRackPresets())
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("name", name);
        presets.add (juce::var (entry));
    }
    auto* result = new juce::DynamicObject();
    result->setProperty ("presets", presets);
    return ok (juce::var (result));
}

juce::var ToolDispatcher::loadRackPreset (const juce::var& args)
{
    auto& history = *rack.history;

    const auto name = trimmedName (args);
    if (name.isEmpty())
        return error ("name is required (list_rack_presets names the saved rack presets)");
    if (const auto folderError = rackPresetFolderError(); folderError.isNotEmpty())
        return error (folderError);

    juce::String readError;
    const auto preset = readRackPreset (name, readError);
    if (preset.isVoid())
    {
        juce::String tail;
        // Saved names are offered only when the file is missing. If it exists but cannot be read,
        // the read error stands alone.
        if (! rackPresetFile (name).existsAsFile())
        {
            const auto saved = morlex::listRackPresets();
            if (saved.isEmpty())
                tail = " (no rack presets are saved yet)";
            else
            {
                juce::StringArray shown;
                // With 25 presets saved, 20 names are shown followed by ", ..."; with exactly 20
                // there is no ellipsis.
                for (int i = 0; i < saved.size() && i < namesInMiss; ++i)
                    shown.add (saved[i]);
                tail = " (available: " + shown.joinIntoString (", ") + (saved.size() > namesInMiss ? ", ..." : "") + ")";
            }
        }
        return error (readError + tail);
    }

    // Begun only after the preset was read, so a wrong name leaves no step behind. The local id
    // stays fixed even if currentStep changes while the preset is applied.
    const auto step = beginStep ("load_rack_preset");
    currentStep = step;
    if (! history.contains (step))
        return error (chainChangedText);

    juce::StringArray restoreErrors;
    try
    {
        restoreErrors = applyRackPreset (*rack.chain, preset, [&history, step] { return history.contains (step); });
    }
    catch (...)
    {
        // Withdraws the step before passing the exception on, so the failed load is not left in
        // the history.
        history.remove (step);
        throw;
    }
    // This text as the only line means the load was given up because the chain changed.
    if (restoreErrors.size() == 1 && restoreErrors[0] == chainChangedText)
    {
        history.remove (step);
        return error (chainChangedText);
    }

    auto* result = new juce::DynamicObject();
    result->setProperty ("name", name);
    result->setProperty ("chain", chainState());
    juce::Array<juce::var> errors;
    for (const auto& line : restoreErrors)
        errors.add (line);
    result->setProperty ("restore_errors", errors);
    return ok (juce::var (result));
}
} // namespace morlex
