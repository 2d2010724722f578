#include "rack/state/RackPresets.h"

#include "platform/DataDirectory.h"
#include "platform/JsonLimits.h"
#include "platform/JsonText.h"
#include "platform/FileReading.h"
#include "platform/FileWriting.h"
#include "platform/Utf8Text.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace morlex
{
namespace
{
const char* const presetSuffix = ".morlex.json";
const char* const overrideVariable = "MORLEX_RACK_PRESET_DIR";

/** The override as set, or nothing when the variable is not set at all. */
std::optional<juce::String> folderOverride()
{
    if (const char* value = std::getenv (overrideVariable))
        return juce::String::fromUTF8 (value);
    return std::nullopt;
}

/** The file systems hosts run on hold at most this many bytes in one file name. */
constexpr int maxFileNameBytes = 255;

/** The name a preset file holds, as it was when the file had this size and modification time. */
struct StoredName
{
    juce::int64 size = -1;
    juce::Time modified;
    juce::String name;
};

/** By file: a list reads a preset (which can be large) only when it is new or changed.
    Message thread only. */
std::map<juce::String, StoredName>& storedNames()
{
    static std::map<juce::String, StoredName> names;
    return names;
}

/** What a name may not hold: controls (C0, DEL, C1), the line and paragraph separators, the
    bidirectional embeddings, overrides and isolates (which make "abc\u202egpj.exe" show as
    "abcexe.jpg"), and anything that is no character at all. */
bool isRefusedInName (juce::juce_wchar c) noexcept
{
    return ! isUnicodeScalar (c) || c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029
           || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

juce::String storedNameOf (const juce::File& file, std::map<juce::String, StoredName>& cache,
                           std::map<juce::String, StoredName>& kept)
{
    const auto key = file.getFullPathName();
    const auto size = file.getSize();
    const auto modified = file.getLastModificationTime();
    auto entry = cache[key];
    if (entry.size != size || entry.modified != modified)
    {
        juce::var parsed;
        const bool read = readJsonFile (file, maxRackPresetBytes, parsed).wasOk();
        entry = { size, modified, read ? jsonString (parsed.getProperty ("name", {})) : juce::String() };
    }
    kept[key] = entry;
    return entry.name;
}

/** The name a preset file is listed under: the name it was saved under as long as loading that
    name finds this file again (a file renamed by hand, or one without a name, goes by its file
    name). */
juce::String listedNameOf (const juce::File& file, std::map<juce::String, StoredName>& cache,
                           std::map<juce::String, StoredName>& kept)
{
    const auto stored = storedNameOf (file, cache, kept);
    return stored.isNotEmpty() && rackPresetFile (stored) == file
               ? stored
               : file.getFileName().dropLastCharacters ((int) std::strlen (presetSuffix));
}
} // namespace

juce::String rackPresetFolderError()
{
    const auto path = folderOverride();
    if (path.has_value() && ! juce::File::isAbsolutePath (*path))
        return "rack preset directory override MORLEX_RACK_PRESET_DIR is not an absolute path";
    return {};
}

juce::File rackPresetFolder()
{
    if (rackPresetFolderError().isNotEmpty())
        return {};

    const auto path = folderOverride();
    const auto folder = path.has_value() ? juce::File (*path) : DataDirectory::get().getChildFile ("RackPresets");
    folder.createDirectory();
    return folder;
}

juce::String rackPresetNameRefusal (const juce::String& name)
{
    for (auto p = name.getCharPointer(); ! p.isEmpty();)
        if (isRefusedInName (p.getAndAdvance()))
            return "a rack preset name cannot hold control characters (line breaks, tabs, text direction marks and the like); "
                   "choose a name without them";
    if (name.isNotEmpty() && name.containsOnly ("."))
        return "rack preset name \"" + name + "\" is only dots, which a file name cannot be; choose another name";
    const auto legal = juce::File::createLegalFileName (name);
    if (legal.startsWithChar ('.'))
        return "rack preset name \"" + name + "\" would give its file a name that starts with a dot, which hides it; choose another name";
    const auto fileName = legal + presetSuffix;
    if (const auto bytes = (int) fileName.getNumBytesAsUTF8(); bytes > maxFileNameBytes)
        return "rack preset name is too long for a file name (" + juce::String (bytes) + " bytes with its suffix, at most "
               + juce::String (maxFileNameBytes) + "); choose a shorter name";
    return {};
}

juce::File rackPresetFile (const juce::String& name)
{
    const auto folder = rackPresetFolder();
    const auto legal = juce::File::createLegalFileName (name);
    if (folder == juce::File() || legal.isEmpty())
        return {};

    const auto exact = folder.getChildFile (legal + presetSuffix);
    if (exact.existsAsFile())
        return exact;

    // File names that differ only in letter case name one preset, as on the systems hosts mostly run on.
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::yes))
        if (file.getFileName().equalsIgnoreCase (exact.getFileName()))
            return file;

    return exact;
}

juce::var readRackPreset (const juce::String& name, juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD

    error = {};
    const auto file = rackPresetFile (name);
    if (file == juce::File() || ! file.existsAsFile())
    {
        error = "rack preset not found: " + name;
        return {};
    }

    juce::var parsed;
    const bool readable = readJsonFile (file, maxRackPresetBytes, parsed).wasOk() && parsed.isObject()
                          && parsed.hasProperty ("version") && (int) parsed["version"] > 0 && parsed["slots"].isArray();
    if (! readable)
    {
        error = "rack preset \"" + name + "\" is not a rack preset file (" + file.getFullPathName() + ")";
        return {};
    }

    if (const int version = parsed["version"]; version >= 3)
    {
        error = "rack preset \"" + name + "\" was saved by a newer Halvardin (version " + juce::String (version) + ")";
        return {};
    }

    return parsed;
}

juce::StringArray listRackPresets()
{
    JUCE_ASSERT_MESSAGE_THREAD

    juce::StringArray names;
    const auto folder = rackPresetFolder();
    if (folder == juce::File())
        return names;

    auto& cache = storedNames();
    std::map<juce::String, StoredName> kept; // files that went are forgotten
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::yes))
    {
        // The framework's "files" are everything but folders: a FIFO or a socket is no preset.
        if (file.getFileName().endsWithIgnoreCase (presetSuffix) && isRegularFile (file))
            names.add (listedNameOf (file, cache, kept));
    }
    cache.swap (kept);

    names.sort (true);
    return names;
}

juce::String rackPresetClash (const juce::String& name)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto file = rackPresetFile (name);
    if (file == juce::File() || ! isRegularFile (file))
        return {};
    auto& cache = storedNames();
    const auto held = listedNameOf (file, cache, cache);
    if (held.equalsIgnoreCase (name))
        return {};
    return "rack preset \"" + name + "\" would be saved as \"" + file.getFileName() + "\", which holds the rack preset \""
           + held + "\"; choose another name";
}

juce::String writeRackPresetAtomically (const juce::File& target, const juce::String& text)
{
    const auto failure = "could not write rack preset to " + target.getFullPathName();
    const auto temporary = target.getSiblingFile ("." + target.getFileName() + ".tmp-"
                                                  + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));

    auto out = std::make_unique<juce::FileOutputStream> (temporary, 16384);
    if (out->failedToOpen())
        return failure + ": " + out->getStatus().getErrorMessage();

    const bool written = out->writeText (text, false, false, nullptr);
    out->flush();
    const auto status = out->getStatus();
    out.reset();

    if (! written || status.failed())
    {
        temporary.deleteFile();
        const auto reason = status.getErrorMessage();
        return reason.isEmpty() ? failure : failure + ": " + reason;
    }

    // The copy is checked before it replaces anything, so a bad write never costs the old preset.
    if (readUtf8File (temporary, text.getNumBytesAsUTF8()) != std::optional<juce::String> (text))
    {
        temporary.deleteFile();
        return "rack preset " + target.getFullPathName() + " did not read back as written";
    }

    if (! replaceFile (temporary, target))
    {
        temporary.deleteFile();
        return failure + ": the file could not be replaced";
    }

    // Its modification time counts whole seconds: a save of the same size within one second
    // would otherwise leave the old name in the list and in the clash check.
    storedNames().erase (target.getFullPathName());

    return {};
}
} // namespace morlex
