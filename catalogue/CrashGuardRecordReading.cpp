// Reading the guard's records: the loading files and the two entry files, parsed with the
// bounded reader. Anyone who can write in the data folder can leave such a file, and every
// host start reads them, so nothing here trusts their size, depth or shape.
#include "catalogue/CrashGuard.h"

#include "platform/JsonLimits.h"

#include <cstring>

namespace morlex
{
namespace
{
// Far above any real record; a file beyond it reads as empty and is replaced by the next write.
constexpr std::size_t maxRecordBytes = 4 * 1024 * 1024;
} // namespace

bool CrashGuard::Utf8Less::operator() (const juce::String& a, const juce::String& b) const noexcept
{
    return std::strcmp (a.toRawUTF8(), b.toRawUTF8()) < 0;
}

juce::Array<juce::var> CrashGuard::readLoads (const juce::var& parsed)
{
    juce::Array<juce::var> loads;
    if (! parsed.isObject())
        return loads;

    const auto hasPlugin = [] (const juce::var& load)
    {
        return load.isObject() && load["plugin_id"].toString().isNotEmpty();
    };

    if (const auto* array = parsed["loads"].getArray())
    {
        for (const auto& load : *array)
            if (hasPlugin (load))
                loads.add (load);
    }
    else if (hasPlugin (parsed))
    {
        loads.add (parsed); // the older shape: the object is the one load
    }
    return loads;
}

juce::var CrashGuard::readJsonObject (const juce::File& file)
{
    // Anyone who can write to the data folder can leave a file here, read at every start.
    juce::var parsed;
    if (readJsonFile (file, maxRecordBytes, parsed).failed())
        return {};
    return parsed.isObject() ? parsed : juce::var();
}

CrashGuard::Entries CrashGuard::readEntries (const juce::File& file)
{
    return entriesFrom (readJsonObject (file));
}

CrashGuard::Entries CrashGuard::entriesFrom (const juce::var& parsed)
{
    Entries entries;
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return entries;

    for (const auto& member : object->getProperties())
    {
        const auto& value = member.value;
        if (! value.isObject())
            continue;
        SuspectEntry entry;
        entry.count = juce::jmax (1, static_cast<int> (value["count"]));
        entry.lastAt = value["last_at"].toString();
        entry.name = value["name"].toString();
        entry.restoreOnly = static_cast<bool> (value["restore_only"]);
        entry.session = value["session"].toString();
        entries[member.name.toString()] = entry;
    }
    return entries;
}
} // namespace morlex
