// The start-up examination: what host processes that died were loading becomes suspects
// or crash history; old history ages out, stale restore-only suspects retire.
#include "catalogue/CrashGuard.h"

#include "catalogue/CrashGuardProcess.h"
#include "catalogue/CrashRecordsLock.h"
#include "catalogue/CrashTime.h"

#include <algorithm>
#include <set>

namespace morlex
{
namespace
{
constexpr juce::int64 dayMs = 86'400'000;
constexpr juce::int64 historyKeepMs = 30 * dayMs;
constexpr juce::int64 unboundRestoreOnlyKeepMs = 14 * dayMs;

bool olderThan (const juce::String& timeText, juce::int64 span, juce::int64 nowMs)
{
    const auto moment = CrashTime::fromText (timeText);
    return moment == 0 || nowMs - moment > span;
}

juce::Array<juce::File> filesIn (const juce::File& folder, const juce::String& pattern)
{
    if (! folder.isDirectory())
        return {};
    return folder.findChildFiles (juce::File::findFiles, false, pattern);
}

/** The loads of one dead process's file, as the judgement needs them. */
struct DeadLoads
{
    juce::Array<juce::var> loads;
    bool single = false;
    std::set<juce::String, CrashGuard::Utf8Less> unfinished;
};

bool isUnfinished (const juce::var& load)
{
    return load.hasProperty ("set_up") && ! static_cast<bool> (load["set_up"]);
}

DeadLoads sortLoads (juce::Array<juce::var> loads, bool terminated)
{
    // A process that ended through the termination path did so inside a load that had
    // not finished; the finished ones are cleared.
    if (terminated)
        loads.removeIf ([] (const juce::var& load) { return ! isUnfinished (load); });

    DeadLoads sorted;
    std::set<juce::String, CrashGuard::Utf8Less> plugins;
    for (const auto& load : loads)
        plugins.insert (load["plugin_id"].toString());
    sorted.single = plugins.size() == 1;

    // Alone in its file, even a survived load is the only candidate.
    if (! sorted.single)
        loads.removeIf ([] (const juce::var& load) { return static_cast<bool> (load["survived"]); });

    for (const auto& load : loads)
        if (isUnfinished (load))
            sorted.unfinished.insert (load["plugin_id"].toString());
    sorted.loads = std::move (loads);
    return sorted;
}

bool restoreOnlyFor (bool wasDefinite, bool known, bool ownLoadUnfinished, const DeadLoads& file)
{
    if (wasDefinite || file.single)
        return false;
    if (! known)
        return true;
    if (file.unfinished.empty())
        return false;
    return ! ownLoadUnfinished;
}
} // namespace

int CrashGuard::examinePreviousSessions()
{
    // One examination at a time across processes: a dead file is judged once, and no
    // other process's change to the records is lost.
    const CrashRecordsLock shared (dataFolder);

    auto suspects = readSuspects();
    const auto nowMs = now();
    auto history = readCrashHistory();
    std::set<juce::String, Utf8Less> updated;
    int updates = 0;
    bool historyChanged = false;
    bool suspectRemoved = false;

    for (auto it = history.begin(); it != history.end();)
    {
        if (olderThan (it->second.lastAt, historyKeepMs, nowMs))
        {
            it = history.erase (it);
            historyChanged = true;
        }
        else
        {
            ++it;
        }
    }

    for (const auto& file : filesIn (loadingFolder(), "*.json"))
    {
        const auto process = file.getFileNameWithoutExtension();
        if (CrashGuardProcess::isAlive (process))
            continue;

        auto loads = readLoads (readJsonObject (file));
        const auto marker = file.withFileExtension ("terminated");
        const bool terminated = marker.existsAsFile();
        if (terminated)
            marker.deleteFile();

        const auto dead = sortLoads (std::move (loads), terminated);
        const bool someUnfinished = ! dead.unfinished.empty();
        std::set<juce::String, Utf8Less> counted;
        for (const auto& load : dead.loads)
        {
            const auto pluginId = load["plugin_id"].toString();
            if (! counted.insert (pluginId).second)
                continue; // only the first load of a plug-in in one file counts

            const bool ownUnfinished = dead.unfinished.count (pluginId) > 0;
            const auto suspect = suspects.find (pluginId);
            const auto past = history.find (pluginId);
            const bool isSuspect = suspect != suspects.end();
            const bool inHistory = past != history.end();

            if (someUnfinished && ! ownUnfinished && ! isSuspect && ! inHistory)
            {
                // Finished while another plug-in was still loading, and never seen before.
                history[pluginId] = { 1, load["at"].toString(), load["name"].toString(), false, {} };
                historyChanged = true;
                continue;
            }

            const bool wasDefinite = isSuspect && ! suspect->second.restoreOnly;
            const bool known = isSuspect || inHistory;
            auto& entry = isSuspect ? suspect->second : (suspects[pluginId] = { 0, {}, {}, false, {} });
            if (! isSuspect && inHistory)
            {
                entry.count = past->second.count;
                history.erase (past);
                historyChanged = true;
            }
            entry.count += 1;
            entry.lastAt = load["at"].toString();
            entry.name = load["name"].toString();
            entry.restoreOnly = restoreOnlyFor (wasDefinite, known, ownUnfinished, dead);
            entry.session = {};
            updated.insert (pluginId);
            ++updates;
        }
        file.deleteFile();
    }

    // Markers whose process is gone and whose loading file was not left to examine.
    for (const auto& marker : filesIn (loadingFolder(), "*.terminated"))
    {
        const auto process = marker.getFileNameWithoutExtension();
        if (process == CrashGuardProcess::ownName()
            || (! marker.withFileExtension ("json").exists() && ! CrashGuardProcess::isAlive (process)))
            marker.deleteFile();
    }

    for (auto it = suspects.begin(); it != suspects.end();)
    {
        const auto& entry = it->second;
        const bool stale = entry.restoreOnly && updated.count (it->first) == 0
                           && (entry.session.isNotEmpty() ? ! isSessionAlive (entry.session)
                                                          : olderThan (entry.lastAt, unboundRestoreOnlyKeepMs, nowMs));
        if (! stale)
        {
            ++it;
            continue;
        }
        history[it->first] = { entry.count, entry.lastAt, entry.name, false, {} };
        it = suspects.erase (it);
        historyChanged = suspectRemoved = true;
    }

    if (updates > 0 || suspectRemoved)
        writeSuspects (suspects);
    if (historyChanged)
        writeCrashHistory (history);

    for (const auto& file : filesIn (sessionsFolder(), "*.json"))
    {
        const auto session = file.getFileNameWithoutExtension();
        const bool referred = std::any_of (suspects.begin(), suspects.end(),
                                           [&] (const auto& suspect) { return suspect.second.session == session; });
        if (! referred && session != sessionId() && ! isSessionAlive (session))
            file.deleteFile();
    }
    return updates;
}
} // namespace morlex
