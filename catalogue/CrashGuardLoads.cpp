// Load tracking: every hosted load is on disk before the plug-in's code runs, marked set
// up when the load ends, survived 30 s later, and struck off once the host went on with it.
#include "catalogue/CrashGuard.h"

#include "catalogue/CrashRecordsLock.h"
#include "catalogue/CrashTime.h"

#include <algorithm>

namespace morlex
{
namespace
{
// A set-up load that lasted this long is marked survived.
constexpr juce::int64 survivalMs = 30'000;
// Past survival, a load leaves after this much audio since set-up...
constexpr double leaveAfterPlayedSeconds = 10.0;
// ...or after this long in any case.
constexpr juce::int64 leaveAfterMs = 120'000;
constexpr juce::int64 sessionRenewalMs = 60'000;
// A forgiven suspect must have run this long since its load was set up.
constexpr juce::int64 forgiveAfterMs = 30'000;
} // namespace

juce::String CrashGuard::beginLoad (const juce::PluginDescription& description)
{
    const juce::ScopedLock scoped (lock);
    const auto moment = now();

    LoadRecord record;
    record.token = juce::Uuid().toString();
    record.pluginId = description.fileOrIdentifier;
    record.name = description.name;
    record.at = CrashTime::toText (moment);
    record.time = moment;
    records.push_back (record);

    if (rewriteLoadingFile ({}))
        return record.token;

    // Untracked rather than a record that is not on disk.
    records.pop_back();
    rewriteLoadingFile (juce::StringArray (record.token));
    return {};
}

void CrashGuard::markCreated()
{
    const juce::ScopedLock scoped (lock);
    if (! records.empty())
        records.back().created = true;
}

void CrashGuard::endLoad (const juce::String& token)
{
    const juce::ScopedLock scoped (lock);
    for (auto& record : records)
    {
        if (record.token != token || record.setUp)
            continue;

        record.setUp = true;
        record.time = now();
        record.playAtSetUp = -1.0;
        // A suspect waiting to be forgiven must last its full time after this set-up.
        for (auto& pending : pendingForgives)
            if (pending.pluginId == record.pluginId)
                pending.time = record.time;
        rewriteLoadingFile ({});
        return;
    }
}

void CrashGuard::tick (juce::int64 nowMs, double playedSeconds)
{
    const juce::ScopedLock scoped (lock);

    juce::StringArray dropped, survivors;
    bool newlySurvived = false;
    for (auto it = records.begin(); it != records.end();)
    {
        auto& record = *it;
        if (! record.setUp)
        {
            ++it;
            continue;
        }
        if (playedSeconds >= 0.0 && record.playAtSetUp < 0.0)
            record.playAtSetUp = playedSeconds;

        const auto elapsed = nowMs - record.time;
        if (elapsed < survivalMs)
        {
            ++it;
            continue;
        }
        if (! record.survived)
            record.survived = newlySurvived = true;

        const bool leaves = playedSeconds < 0.0
                            || playedSeconds - record.playAtSetUp >= leaveAfterPlayedSeconds
                            || elapsed >= leaveAfterMs;
        if (! leaves)
        {
            ++it;
            continue;
        }
        dropped.add (record.token);
        // Only a load whose creation call returned clears the plug-in's history.
        if (record.created)
            survivors.addIfNotAlreadyThere (record.pluginId);
        it = records.erase (it);
    }

    if (! dropped.isEmpty())
    {
        rewriteLoadingFile (dropped);
        forgetSurvivors (survivors);
    }
    else if (newlySurvived)
    {
        rewriteLoadingFile ({});
    }

    if (nowMs - lastSessionTouch >= sessionRenewalMs)
    {
        lastSessionTouch = nowMs;
        if (sessionClaimed().load() || sessionsFolder().getChildFile (sessionId() + ".json").existsAsFile())
            writeSessionFileAt (nowMs);
    }

    for (auto it = pendingForgives.begin(); it != pendingForgives.end();)
    {
        const bool loading = std::any_of (records.begin(), records.end(), [&] (const LoadRecord& record)
                                          { return record.pluginId == it->pluginId && ! record.setUp; });
        if (loading)
        {
            it->time = nowMs;
            ++it;
        }
        else if (nowMs - it->time < forgiveAfterMs)
        {
            ++it;
        }
        else
        {
            forgive (it->pluginId);
            it = pendingForgives.erase (it);
        }
    }
}

void CrashGuard::clearLoads()
{
    const juce::ScopedLock scoped (lock);
    if (records.empty())
        return;

    juce::StringArray tokens;
    for (const auto& record : records)
        tokens.add (record.token);
    records.clear();
    rewriteLoadingFile (tokens);
}

void CrashGuard::forgetSurvivors (const juce::StringArray& pluginIds)
{
    if (pluginIds.isEmpty())
        return;

    const CrashRecordsLock shared (dataFolder);
    auto history = readCrashHistory();
    bool removed = false;
    for (const auto& pluginId : pluginIds)
        removed = history.erase (pluginId) > 0 || removed;
    if (removed)
        writeCrashHistory (history);
}

void CrashGuard::forgiveLater (const juce::String& pluginId)
{
    const juce::ScopedLock scoped (lock);
    pendingForgives.push_back ({ pluginId, now() });
}

void CrashGuard::forgive (const juce::String& pluginId)
{
    const CrashRecordsLock shared (dataFolder);
    if (auto suspects = readSuspects(); suspects.erase (pluginId) > 0)
        writeSuspects (suspects);
    if (auto history = readCrashHistory(); history.erase (pluginId) > 0)
        writeCrashHistory (history);
}
} // namespace morlex
