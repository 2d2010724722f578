// What the rack and the tools are told about a plug-in that crashed the host before.
#include "catalogue/CrashGuard.h"

#include "catalogue/CrashRecordsLock.h"
#include "catalogue/CrashTime.h"

namespace morlex
{
// Reads the file on each call, so changes by other host processes are seen; a missing or
// unreadable file yields no suspect.
std::optional<CrashGuard::SuspectEntry> CrashGuard::findSuspect (const juce::String& pluginId) const
{
    const auto suspects = readSuspects();
    if (const auto found = suspects.find (pluginId); found != suspects.end())
        return found->second;
    return std::nullopt;
}

// Returns true for any suspect in the first read, definite or restore-only, bound or not. Only an
// unbound restore-only entry is changed: it is tied to this session, and later calls leave that
// binding alone.
bool CrashGuard::claimRestoreSuspect (const juce::String& pluginId)
{
    const auto suspects = readSuspects();
    const auto found = suspects.find (pluginId);
    if (found == suspects.end())
        return false;

    if (found->second.restoreOnly && found->second.session.isEmpty())
    {
        // Read again under the shared lock: another process may have bound or forgiven it.
        const CrashRecordsLock shared (dataFolder);
        auto current = readSuspects();
        if (auto entry = current.find (pluginId);
            entry != current.end() && entry->second.restoreOnly && entry->second.session.isEmpty())
        {
            entry->second.session = sessionId();
            // From here on tick renews the session file, even if it has gone missing.
            sessionClaimed() = true;
            // Written before the entry that names it: a session without a file counts as ended,
            // and another process's examination would then retire the entry to history.
            writeSessionFile();
            writeSuspects (current);
        }
    }
    return true;
}

juce::String CrashGuard::notLoadedText (const SuspectEntry& entry)
{
    // No count is given here, because the crashes cannot be pinned on this plug-in alone.
    if (entry.restoreOnly)
        return "not loaded: the host crashed soon after this and other plugins were loaded; "
               "which one caused it is not known";
    return "not loaded: the host crashed while it was loading or soon after (" + juce::String (entry.count)
           + (entry.count == 1 ? " time)" : " times)");
}

juce::String CrashGuard::suspectWarning (const juce::PluginDescription& description, const SuspectEntry& entry)
{
    return description.name + " was loaded " + juce::String (entry.count)
           + " time(s) shortly before the host crashed (last " + formatCrashTime (entry.lastAt)
           + "); it may be the cause. Ask the user first, then pass force: true to load it anyway.";
}

juce::String formatCrashTime (const juce::String& timeText)
{
    // Zero marks text that gave no usable time; it is then shown as stored.
    const auto moment = CrashTime::fromText (timeText);
    return moment != 0 ? juce::Time (moment).formatted ("%Y-%m-%d %H:%M") : timeText;
}
} // namespace morlex
