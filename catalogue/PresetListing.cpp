/*
 * Builds a plug-in's preset list from its live programs and a cached scan of its preset files.
 * listPresets tries a short key first, then works out the roots and hands over to collectPresets,
 * which looks under a longer key and scans on a miss. Both keys lead into one map guarded by a
 * mutex, and a hit returns a copy, so the lock is free again before factoryPrograms asks the
 * instance. Cached entries hold file presets only; the programs are put in front on each call.
 */
#include "catalogue/PresetListing.h"
#include "catalogue/PresetFolderScan.h"
#include "platform/FileReading.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace morlex
{
namespace
{
constexpr juce::uint32 freshForMs = 5 * 60 * 1000;

/** Milliseconds since 1970, 0 when missing. */
juce::int64 modificationTimeOf (const juce::File& folder)
{
    // Nanoseconds to milliseconds: 1,500,000,000 becomes 1500.
    return modificationTimeNs (folder) / 1000000;
}

/** The file part of one plug-in's list, with what tells whether it is still current. */
struct CachedPresets
{
    // Each folder with the time it had before the scan; a missing folder is kept with 0, so its
    // later appearance also makes the entry stale.
    std::vector<std::pair<juce::File, juce::int64>> watched;
    std::vector<PresetEntry> presets;
    juce::uint32 stamp = 0;

    bool isFresh() const
    {
        // The millisecond counter wraps; the unsigned difference still measures the age.
        if (juce::Time::getMillisecondCounter() - stamp > freshForMs)
            return false;
        // Reached only while the age is within 300000 ms, so an expired entry costs no file
        // access.
        for (const auto& [folder, time] : watched)
            if (modificationTimeOf (folder) != time)
                return false;
        return true;
    }
};

/** One per process, for the life of the library; entries are replaced, never removed. */
struct PresetListCache
{
    std::mutex lock;
    std::map<juce::String, CachedPresets> entries;

    std::optional<std::vector<PresetEntry>> freshPresets (const juce::String& key)
    {
        const std::lock_guard<std::mutex> held (lock);
        // A stale entry stays in the map until a new result is stored under the same key.
        if (const auto found = entries.find (key); found != entries.end() && found->second.isFresh())
            return found->second.presets;
        return std::nullopt;
    }
};

PresetListCache presetListCache;

juce::String presetListKey (const juce::PluginDescription& description)
{
    // The version is part of the key, so an updated plug-in is scanned afresh.
    return description.createIdentifierString() + "|" + description.fileOrIdentifier + "|" + description.version;
}

juce::String presetCacheKey (const juce::PluginDescription& description, const PresetRoots& roots)
{
    auto key = presetListKey (description);
    for (const auto* folders : { &roots.searchRoots, &roots.pluginFiles, &roots.vendorFolders })
    {
        // The # before each group keeps the same folder in different groups apart: search root A,
        // plug-in file B and no vendor folder end in #A|#B|#.
        key << "#";
        for (const auto& folder : *folders)
            key << folder.getFullPathName() << "|";
    }
    return key;
}
} // namespace

std::vector<PresetEntry> listPresets (juce::AudioPluginInstance& instance, const juce::PluginDescription& description)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The short key lets a hit skip even working out the vendor folders, which walks folders itself.
    const auto shortKey = "default|" + presetListKey (description);
    if (const auto cached = presetListCache.freshPresets (shortKey))
        return factoryPrograms (instance, *cached);

    const auto roots = presetRoots (description);
    auto result = collectPresets (instance, description, roots);

    // Taken only after collectPresets has returned: that call locks the same mutex, which is not
    // recursive.
    const std::lock_guard<std::mutex> held (presetListCache.lock);
    // The copy keeps the stamp and folder times of the full entry, so the short key expires with
    // it instead of starting another five minutes.
    if (const auto full = presetListCache.entries.find (presetCacheKey (description, roots)); full != presetListCache.entries.end())
        presetListCache.entries[shortKey] = full->second;
    return result;
}

std::vector<PresetEntry> collectPresets (juce::AudioPluginInstance& instance, const juce::PluginDescription& description,
                                         const PresetRoots& roots)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto key = presetCacheKey (description, roots);
    if (const auto cached = presetListCache.freshPresets (key))
        return factoryPrograms (instance, *cached);

    // Two callers that miss at once both scan; the later store wins.
    const auto userFolders = userPresetFolders (description, roots);
    CachedPresets entry;
    // Times are read before the scan, so a folder that changes while it runs differs from its
    // recorded time and the next call scans again. Read afterwards, such a change could go
    // unnoticed until the entry aged out.
    for (const auto& folder : watchedFolders (description, roots, userFolders))
        entry.watched.emplace_back (folder, modificationTimeOf (folder));
    entry.presets = scanPresetFolders (instance, description, roots, userFolders);
    entry.stamp = juce::Time::getMillisecondCounter();
    // Must come before the move below, which takes the presets out of entry.
    auto result = factoryPrograms (instance, entry.presets);

    const std::lock_guard<std::mutex> held (presetListCache.lock);
    presetListCache.entries[key] = std::move (entry);
    return result;
}

std::vector<PresetEntry> factoryPrograms (juce::AudioPluginInstance& instance, const std::vector<PresetEntry>& filePresets)
{
    std::vector<PresetEntry> list;
    for (int i = 0; i < instance.getNumPrograms(); ++i)
    {
        PresetEntry program;
        program.name = instance.getProgramName (i);
        // Skipped programs leave gaps, as program_index keeps the plug-in's own numbering: the
        // names A, empty, B give 0 and 2. loadPreset selects by this index.
        if (program.name.isEmpty())
            continue;
        program.source = "factory";
        program.program_index = i;
        program.loadable = true;
        list.push_back (std::move (program));
    }
    list.insert (list.end(), filePresets.begin(), filePresets.end());
    return list;
}

juce::var presetsToJson (const std::vector<PresetEntry>& presets)
{
    juce::Array<juce::var> array;
    for (const auto& preset : presets)
    {
        // The var made from this pointer below shares ownership by reference counting, so nothing
        // deletes the object here.
        auto* object = new juce::DynamicObject();
        object->setProperty ("name", preset.name);
        object->setProperty ("source", preset.source);
        if (preset.category.isNotEmpty())
            object->setProperty ("category", preset.category);
        // Files carry -1 and get no such property, while program 0 does.
        if (preset.program_index >= 0)
            object->setProperty ("program_index", preset.program_index);
        if (preset.file.existsAsFile())
            object->setProperty ("file", preset.file.getFullPathName());
        object->setProperty ("loadable", preset.loadable);
        array.add (juce::var (object));
    }
    return array;
}
} // namespace morlex
