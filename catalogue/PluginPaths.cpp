/*
 * Answers path questions about plug-in files and finds a saved plug-in again after its file has
 * moved. matchKnownPlugin goes from the strongest evidence to the weakest: ids, then name and
 * maker, then a bundle of the same file name on disk. The first two accept only entries whose own
 * file still exists.
 */
#include "catalogue/PluginPaths.h"

namespace morlex
{
namespace
{
bool isExistingFolder (const juce::String& path)
{
    // juce::File expects an absolute path, so that test comes first; relative or empty text is
    // simply no folder.
    return juce::File::isAbsolutePath (path) && juce::File (path).isDirectory();
}

bool isInstalledOfFormat (const juce::PluginDescription& candidate, const juce::PluginDescription& saved)
{
    return candidate.pluginFormatName == saved.pluginFormatName && isExistingAbsolutePath (candidate.fileOrIdentifier);
}
} // namespace

bool isOwnPlugin (const juce::String& identifier)
{
    for (const auto* part : { ",Hvdn,Qzvt", ",Mrlx,Qzvt", "Halvardin.vst3", "Halvardin.component", "Morlex.vst3", "Morlex.component" })
        if (identifier.contains (part))
            return true;
    // A bare name must match whole, so another plug-in whose name merely contains it is not taken
    // for this one.
    return identifier == "Halvardin" || identifier == "Morlex";
}

juce::String vst3BundleOf (const juce::String& path)
{
    if (! juce::File::isAbsolutePath (path))
        return path;

    juce::String outermost;
    // The walk goes up to the root and overwrites its find, so the last hit is the outermost:
    // "/p/A.vst3/Contents/x86_64-linux/A.so" gives "/p/A.vst3". The root is its own parent, so
    // without the break the loop would not end.
    for (auto folder = juce::File (path).getParentDirectory();; folder = folder.getParentDirectory())
    {
        if (folder.getFileExtension().equalsIgnoreCase (".vst3"))
            outermost = folder.getFullPathName();
        if (folder.isRoot())
            break;
    }
    return outermost.isNotEmpty() ? outermost : path;
}

bool isExistingAbsolutePath (const juce::String& text)
{
    return juce::File::isAbsolutePath (text) && juce::File (text).exists();
}

bool vst3FileMissing (const juce::PluginDescription& description)
{
    return description.pluginFormatName == "VST3" && description.fileOrIdentifier.isNotEmpty()
           && ! isExistingAbsolutePath (description.fileOrIdentifier);
}

std::optional<juce::PluginDescription> matchKnownPlugin (const juce::PluginDescription& saved,
                                                         const juce::Array<juce::PluginDescription>& known,
                                                         const juce::StringArray& folders)
{
    // An id of 0 stands for none; comparing zeros would match unrelated plug-ins that lack one.
    for (const auto& candidate : known)
        if (isInstalledOfFormat (candidate, saved)
            && ((saved.uniqueId != 0 && candidate.uniqueId == saved.uniqueId)
                || (saved.deprecatedUid != 0 && candidate.deprecatedUid == saved.deprecatedUid)))
            return candidate;

    // Names are tried only when the saved entry has no id at all, since an id that found no match
    // may mean a different plug-in of the same name.
    if (saved.uniqueId == 0 && saved.deprecatedUid == 0 && saved.name.isNotEmpty() && saved.manufacturerName.isNotEmpty())
        for (const auto& candidate : known)
            if (isInstalledOfFormat (candidate, saved) && candidate.name == saved.name
                && candidate.manufacturerName == saved.manufacturerName)
                return candidate;

    // Both separators are cut, so a path saved on Windows also yields its file name elsewhere:
    // "C:\VST3\A.vst3" gives "A.vst3".
    const auto fileName = saved.fileOrIdentifier.fromLastOccurrenceOf ("/", false, false)
                              .fromLastOccurrenceOf ("\\", false, false);
    if (fileName.isEmpty() || ! fileName.endsWithIgnoreCase (".vst3"))
        return std::nullopt;

    const auto movedTo = [&saved] (const juce::File& file)
    {
        // Only the path changes; ids, name and the rest stay as saved and are not read from the
        // file found.
        auto moved = saved;
        moved.fileOrIdentifier = file.getFullPathName();
        return moved;
    };
    for (const auto& folderPath : folders)
    {
        if (! isExistingFolder (folderPath))
            continue;
        const juce::File folder (folderPath);
        if (folder.getChildFile (fileName).exists())
            return movedTo (folder.getChildFile (fileName));
        // Looks one level down, as in "<folder>/<maker>/A.vst3". Folders ending in ".vst3" are
        // bundles themselves and are not searched.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
            if (! entry.getFile().getFileExtension().equalsIgnoreCase (".vst3")
                && entry.getFile().getChildFile (fileName).exists())
                return movedTo (entry.getFile().getChildFile (fileName));
    }
    return std::nullopt;
}
} // namespace morlex
