/*
 * Works out the folders in which one plug-in's presets may lie, from the plug-in's description and
 * the folders on disk. Two searches run side by side: vendor rules are expanded segment by segment
 * into existing folders, while the standard roots are searched for a vendor folder with a plug-in
 * folder inside. Both try the exact legal name before a looser comparison of simplified names. The
 * watch list repeats the vendor lookup, so it has to follow the same matching as the search.
 */
#include "catalogue/PresetRoots.h"
#include "catalogue/FolderWalk.h"

#include <algorithm>

namespace morlex
{
namespace
{
struct VendorFolderRule
{
    // Compared as a prefix of the key that vendorKey() makes, so it must be lower case, without
    // spaces, commas or full stops.
    const char* vendorKey; // "*" for every vendor
    // Alternatives are separated by ";". A leading "~/" starts at the home folder, otherwise the
    // walk starts at "/". A segment that is just "*" tries each subfolder, and one that is just
    // "{plugin}" is matched loosely. Inside a longer segment, "{plugin}" is replaced by the name
    // and needs an exact legal child.
    const char* folderTemplate;
};

const std::vector<VendorFolderRule>& vendorFolderRules()
{
    static const std::vector<VendorFolderRule> rules {
        { "fabfilter", "~/Documents/FabFilter/Presets/{plugin}" },
        { "izotope", "/Library/Application Support/iZotope/*/NKS/{plugin}/Presets" },
        { "*", "~/Documents/Native Instruments/User Content/{plugin}" },
        { "xfer", "/Library/Audio/Presets/Xfer Records/{plugin} Presets" },
        { "waves", "/Applications/Waves/Data/Presets/{plugin}" },
    };
    return rules;
}

juce::String normalisedFolderName (const juce::String& name)
{
    // "Pro-Q 3" becomes "proq3", so spacing and punctuation do not hinder a match.
    return name.removeCharacters (" -_.,").toLowerCase();
}

/** The plug-in's own folder under folder: its exact (legal) name, else the first that fits loosely. */
juce::File pluginFolderIn (const juce::File& folder, const juce::String& pluginName)
{
    if (const auto exact = FolderWalk::legalChild (folder, pluginName); exact.isDirectory())
        return exact;

    const auto wanted = normalisedFolderName (pluginName);
    // A name made only of removed characters leaves an empty key, which every folder name would
    // contain.
    if (wanted.isEmpty())
        return {};
    auto children = FolderWalk::subfolders (folder);
    // Sorting makes "first" independent of the order in which the file system lists folders.
    std::stable_sort (children.begin(), children.end(), [] (const juce::File& a, const juce::File& b)
                      { return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) < 0; });
    // Folder names that contain the whole plug-in name are tried first: "Pro-Q 3 Presets" fits
    // "Pro-Q 3".
    for (const auto& child : children)
        if (normalisedFolderName (child.getFileName()).contains (wanted))
            return child;
    // Then the reverse, for a folder named more briefly than the plug-in: "Serum" fits "Serum 2",
    // since "serum2" starts with "serum". The minimum of five characters keeps very short folder
    // names from matching by chance.
    for (const auto& child : children)
        if (const auto name = normalisedFolderName (child.getFileName()); name.length() >= 5 && wanted.startsWith (name))
            return child;
    return {};
}

// Each call consumes one segment and recurses into what it matched. A branch that finds no folder
// ends without adding anything, so one template can yield none, one or, through "*", several
// results.
void expandFolderTemplate (const juce::File& folder, const juce::StringArray& parts, int index,
                           const juce::String& pluginName, std::vector<juce::File>& results)
{
    if (! folder.isDirectory())
        return;
    if (index == parts.size())
    {
        results.push_back (folder);
        return;
    }

    const auto& part = parts[index];
    if (part == "*")
    {
        for (const auto& child : FolderWalk::subfolders (folder))
            expandFolderTemplate (child, parts, index + 1, pluginName, results);
    }
    else if (part == "{plugin}")
    {
        if (const auto child = pluginFolderIn (folder, pluginName); child != juce::File())
            expandFolderTemplate (child, parts, index + 1, pluginName, results);
    }
    else if (const auto child = FolderWalk::legalChild (folder, part.replace ("{plugin}", pluginName)); child != juce::File())
    {
        expandFolderTemplate (child, parts, index + 1, pluginName, results);
    }
}

juce::String folderKey (const juce::String& name, FolderKind kind)
{
    // A vendor is reduced to its first word, a plug-in keeps its whole name: "Native Instruments"
    // gives "native" as a vendor but "nativeinstruments" as a plug-in.
    return kind == FolderKind::vendor ? vendorKey (name) : normalisedFolderName (name);
}
} // namespace

std::vector<juce::File> standardPresetRoots()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    return { home.getChildFile (".vst3/presets"), juce::File ("/usr/share/vst3/presets"),
             juce::File ("/usr/local/share/vst3/presets"),
             juce::File::getSpecialLocation (juce::File::userDocumentsDirectory) };
}

PresetRoots presetRoots (const juce::PluginDescription& description)
{
    PresetRoots roots;
    roots.searchRoots = standardPresetRoots();
    roots.pluginFiles = pluginFilesOf (description);
    roots.vendorFolders = vendorPresetFolders (description, juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    return roots;
}

std::vector<juce::File> pluginFilesOf (const juce::PluginDescription& description)
{
    // In other formats fileOrIdentifier may be an identifier instead of a path.
    if (description.pluginFormatName != "VST3")
        return {};
    return { juce::File (description.fileOrIdentifier) };
}

juce::String vendorKey (const juce::String& manufacturer)
{
    // "iZotope, Inc." becomes "izotope". Trimming comes first because a leading space would
    // otherwise leave an empty key.
    return manufacturer.trim().upToFirstOccurrenceOf (" ", false, false).removeCharacters (",.").toLowerCase();
}

std::vector<juce::File> vendorPresetFolders (const juce::PluginDescription& description, const juce::File& home)
{
    const auto key = vendorKey (description.manufacturerName);
    std::vector<juce::File> results;
    for (const auto& rule : vendorFolderRules())
    {
        const juce::String ruleKey (rule.vendorKey);
        // A prefix is enough, and the "*" rule applies even when the manufacturer name is empty.
        if (ruleKey != "*" && ! key.startsWith (ruleKey))
            continue;

        juce::StringArray alternatives;
        alternatives.addTokens (rule.folderTemplate, ";", "");
        alternatives.removeEmptyStrings();
        for (const auto& alternative : alternatives)
        {
            const bool fromHome = alternative.startsWith ("~/");
            const auto start = fromHome ? home : juce::File ("/");
            juce::StringArray parts;
            parts.addTokens (alternative.substring (fromHome ? 2 : 1), "/", "");
            parts.removeEmptyStrings();
            expandFolderTemplate (start, parts, 0, description.name, results);
        }
    }
    return results;
}

juce::File findNamedFolder (const juce::File& parent, const juce::String& name, FolderKind kind)
{
    // With no usable plug-in name the parent itself is the answer, unlike for a vendor.
    if (juce::File::createLegalFileName (name).isEmpty())
        return kind == FolderKind::vendor ? juce::File() : parent;
    if (const auto exact = FolderWalk::legalChild (parent, name); exact.isDirectory())
        return exact;

    const auto key = folderKey (name, kind);
    if (key.isEmpty())
        return {};
    for (const auto& child : FolderWalk::subfoldersByName (parent))
    {
        // The vendor test only lowers the case of the folder name and keeps its punctuation, so
        // "Fab-Filter" does not fit the key "fabfilter". The plug-in test simplifies both sides
        // and accepts a match anywhere in the name.
        const auto fits = kind == FolderKind::vendor ? child.getFileName().toLowerCase().startsWith (key)
                                                     : normalisedFolderName (child.getFileName()).contains (key);
        if (fits)
            return child;
    }
    return {};
}

std::vector<juce::File> userPresetFolders (const juce::PluginDescription& description, const PresetRoots& roots)
{
    std::vector<juce::File> folders;
    for (const auto& root : roots.searchRoots)
    {
        const auto vendor = findNamedFolder (root, description.manufacturerName, FolderKind::vendor);
        if (! vendor.isDirectory())
            continue;

        auto plugin = findNamedFolder (vendor, description.name, FolderKind::plugin);
        // Without a plug-in folder directly under the vendor, one level further down is tried, and
        // the first subfolder that holds a match wins.
        if (! plugin.isDirectory())
        {
            plugin = juce::File();
            for (const auto& child : FolderWalk::subfoldersByName (vendor))
                if (const auto found = findNamedFolder (child, description.name, FolderKind::plugin); found.isDirectory())
                {
                    plugin = found;
                    break;
                }
        }
        if (plugin == juce::File())
            continue;
        const auto presets = plugin.getChildFile ("Presets");
        folders.push_back (presets.isDirectory() ? presets : plugin);
    }
    return folders;
}

std::vector<juce::File> watchedFolders (const juce::PluginDescription& description, const PresetRoots& roots,
                                        const std::vector<juce::File>& userFolders)
{
    std::vector<juce::File> watched;
    const auto addAll = [&watched] (const std::vector<juce::File>& folders)
    { watched.insert (watched.end(), folders.begin(), folders.end()); };

    addAll (roots.searchRoots);
    addAll (roots.pluginFiles);
    addAll (roots.vendorFolders);
    addAll (userFolders);
    // Only direct subfolders are added, so a change deeper down is not covered by this list.
    for (const auto& folder : userFolders)
        addAll (FolderWalk::subfoldersByName (folder));
    // A plug-in folder that appears later under the vendor, or one level below it, would change
    // what userPresetFolders() finds, so those parents are listed too. The same folder can be
    // entered twice, as nothing removes duplicates.
    for (const auto& root : roots.searchRoots)
    {
        const auto vendor = findNamedFolder (root, description.manufacturerName, FolderKind::vendor);
        if (! vendor.isDirectory())
            continue;
        watched.push_back (vendor);
        addAll (FolderWalk::subfoldersByName (vendor));
    }
    return watched;
}
} // namespace morlex
