/*
 * Turns the folders known for one plug-in into a single list of preset files. scanPresetFolders
 * feeds the folders in a fixed order to one PresetFolderScan, whose examine judges each file by
 * its extension and, where that is not enough, by its contents through the probe. What passes goes
 * to add, which merges files sharing a category and name, so the order of the folders helps decide
 * which one is kept. The path set, the name index, the counter and the probe live for one scan and
 * are shared by its folders.
 */
#include "catalogue/PresetFolderScan.h"
#include "catalogue/FolderWalk.h"
#include "catalogue/PresetProbe.h"
#include "catalogue/StateChunks.h"

#include <map>
#include <optional>
#include <set>

namespace morlex
{
namespace
{
// Files of no known format are probed, which reads them; this bounds the work of one scan.
constexpr int maxCandidateFiles = 4000;
constexpr juce::int64 minCandidateBytes = 17;

const juce::StringArray& neverPresetExtensions()
{
    // Entries are lower case and without the dot, because extensionOf returns that form and
    // contains compares case.
    static const juce::StringArray extensions {
        "png", "jpg", "jpeg", "gif", "svg", "pdf", "rtf", "html", "htm", "md", "wav", "aif", "aiff",
        "mp3", "flac", "ogg", "caf", "dylib", "so", "dll", "exe", "app", "zip", "gz", "dmg", "pkg",
        "ttf", "otf", "plist", "log", "db", "sqlite", "json", "ds_store", "lic", "license", "key",
    };
    return extensions;
}

juce::String extensionOf (const juce::File& file)
{
    // getFileExtension includes the dot, so Lead.FXP gives fxp; a name without an extension gives
    // an empty string.
    return file.getFileExtension().substring (1).toLowerCase();
}

/** The state shared by every folder of one scan. */
class PresetFolderScan final
{
public:
    PresetFolderScan (juce::AudioPluginInstance& i, const juce::PluginDescription& d, const PresetRoots& r)
        : instance (i), description (d), roots (r)
    {
    }

    void addFolder (const juce::File& folder, const juce::String& source)
    {
        auto files = FolderWalk::filesBelow (folder);
        FolderWalk::sortByPath (files);
        for (const auto& file : files)
            if (auto entry = examine (folder, file, source))
                add (std::move (*entry));
    }

    std::vector<PresetEntry> result;

private:
    std::optional<PresetEntry> examine (const juce::File& folder, const juce::File& file, const juce::String& source)
    {
        const auto path = file.getFullPathName();
        if (path.contains ("/Audio Music Apps/") || path.contains ("\\Audio Music Apps\\"))
            return std::nullopt;

        PresetEntry entry;
        entry.name = file.getFileNameWithoutExtension();
        entry.source = source;
        entry.category = categoryOf (folder, file);
        entry.file = file;
        entry.loadable = true;

        const auto extension = extensionOf (file);
        const bool vst3 = description.pluginFormatName == "VST3";
        // A state file of the other plug-in format is still listed, but as not loadable, so that
        // add can replace it by a loadable one.
        if (extension == "aupreset")
            entry.loadable = ! vst3;
        else if (extension == "vstpreset")
            entry.loadable = vst3;
        else if (extension == "vpreset")
            entry.source = "vendor";
        else if (hasVendorPresetExtension (file))
        {
            entry.loadable = probe().holdsSettings (file);
            entry.source = "vendor";
        }
        else
        {
            // The order matters: only files that pass the cheap check use up the budget, and once
            // 4000 have been counted the probe reads no more of them.
            if (! isPresetCandidate (file) || candidates++ >= maxCandidateFiles || ! probe().holdsSettings (file))
                return std::nullopt;
            // loadPreset sends a file of unknown extension to applyPresetFile only when its source
            // is "vendor", so this must replace "user" too.
            entry.source = "vendor";
        }

        // The same path can come up again when scanned folders overlap; only its first entry
        // passes.
        if (! taken.insert (path).second)
            return std::nullopt;
        return entry;
    }

    void add (PresetEntry entry)
    {
        // The extension is not in the key: Bass/Lead.aupreset and bass/lead.vstpreset both give
        // bass/lead. For a VST3 plug-in the second, loadable one takes over the first one's place
        // in the list.
        const auto key = (entry.category + "/" + entry.name).toLowerCase();
        const auto known = positions.find (key);
        if (known == positions.end())
        {
            positions.emplace (key, result.size());
            result.push_back (std::move (entry));
        }
        else if (entry.loadable && ! result[known->second].loadable)
        {
            result[known->second] = std::move (entry);
        }
    }

    static juce::String categoryOf (const juce::File& folder, const juce::File& file)
    {
        const auto parent = file.getParentDirectory().getFullPathName();
        const auto base = folder.getFullPathName();
        if (! parent.startsWith (base + "/"))
            return {};
        // With folder /P and file /P/Bass/Deep/x.fxp this gives Bass/Deep; a file directly in /P
        // has already returned an empty category.
        return parent.substring (base.length() + 1);
    }

    const PresetProbe& probe()
    {
        if (! presetProbe)
            presetProbe.emplace (instance, roots.pluginFiles);
        return *presetProbe;
    }

    juce::AudioPluginInstance& instance;
    const juce::PluginDescription& description;
    const PresetRoots& roots;
    std::set<juce::String> taken;
    // Indexes into result; they stay valid because entries are appended or replaced in place,
    // never removed.
    std::map<juce::String, size_t> positions;
    int candidates = 0;
    std::optional<PresetProbe> presetProbe;
};
} // namespace

bool hasVendorPresetExtension (const juce::File& file)
{
    static const juce::StringArray vendorExtensions { "ffp", "fxp", "fxb", "nksf", "nksfx", "toy", "xps" };
    return vendorExtensions.contains (extensionOf (file));
}

bool isPresetCandidate (const juce::File& file)
{
    if (file.getFileName().startsWithChar ('.') || neverPresetExtensions().contains (extensionOf (file)))
        return false;
    // Both limits are inclusive. loadPreset applies this check again, so changing it also changes
    // how files already listed are loaded.
    const auto size = file.getSize();
    return size >= minCandidateBytes && size <= maxPresetFileBytes;
}

std::vector<PresetEntry> scanPresetFolders (juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                            const PresetRoots& roots, const std::vector<juce::File>& userFolders)
{
    PresetFolderScan scan (instance, description, roots);
    for (const auto& folder : roots.vendorFolders)
        scan.addFolder (folder, "vendor");
    for (const auto& folder : userFolders)
        scan.addFolder (folder, "user");
    for (const auto& bundle : roots.pluginFiles)
        for (const auto* name : { "Contents/Resources/FactoryPresets", "Contents/Resources/Presets" })
            if (const auto folder = bundle.getChildFile (name); folder.isDirectory())
                scan.addFolder (folder, "vendor");
    // A plain return would copy the list, since a member of a local object is not moved
    // implicitly.
    return std::move (scan.result);
}
} // namespace morlex
