// The guard's files: this process's loading file, the session files and the two record
// files shared by every host process of the user. They decide which plug-ins are held back,
// so they and their folders are this user's alone.
#include "catalogue/CrashGuard.h"

#include "catalogue/CrashGuardProcess.h"
#include "catalogue/CrashRecordsLock.h"
#include "platform/FileWriting.h"
#include "platform/ProcessIdentity.h"

#include <cstring>
#include <mutex>

namespace morlex
{
namespace
{
// A session file renewed within this span belongs to a session that may still run.
constexpr juce::int64 sessionLifetimeMs = 599'999;

// Every guard of the process rewrites the same loading file; each rewrite re-reads it.
std::mutex& loadingFileMutex()
{
    static std::mutex mutex;
    return mutex;
}

juce::var loadObject (const CrashGuard::LoadRecord& record)
{
    auto* load = new juce::DynamicObject();
    load->setProperty ("plugin_id", record.pluginId);
    load->setProperty ("name", record.name);
    load->setProperty ("at", record.at);
    load->setProperty ("token", record.token);
    load->setProperty ("set_up", record.setUp);
    if (record.survived)
        load->setProperty ("survived", true);
    return juce::var (load);
}

void writeEntries (const juce::File& dataFolder, const juce::File& file, const CrashGuard::Entries& entries,
                   bool withRestoreFields)
{
    dataFolder.createDirectory();
    if (entries.empty())
    {
        file.deleteFile();
        return;
    }

    auto* top = new juce::DynamicObject();
    for (const auto& [pluginId, entry] : entries)
    {
        auto* value = new juce::DynamicObject();
        value->setProperty ("count", entry.count);
        value->setProperty ("last_at", entry.lastAt);
        value->setProperty ("name", entry.name);
        if (withRestoreFields && entry.restoreOnly)
        {
            value->setProperty ("restore_only", true);
            if (entry.session.isNotEmpty())
                value->setProperty ("session", entry.session);
        }
        top->setProperty (pluginId, juce::var (value));
    }
    writeTextAtomically (file, juce::JSON::toString (juce::var (top), false), FileAccess::ownerOnly);
}
} // namespace

CrashGuard::CrashGuard (const juce::File& folder, Clock wallClock)
    : dataFolder (folder),
      clock (wallClock ? std::move (wallClock) : Clock ([] { return juce::Time::currentTimeMillis(); }))
{
}

CrashGuard::~CrashGuard()
{
    clearLoads();
}

juce::int64 CrashGuard::now() const
{
    return clock();
}

juce::File CrashGuard::loadingFolder() const { return dataFolder.getChildFile ("loading"); }
juce::File CrashGuard::sessionsFolder() const { return dataFolder.getChildFile ("sessions"); }
juce::File CrashGuard::suspectsFile() const { return dataFolder.getChildFile ("suspect.json"); }
juce::File CrashGuard::historyFile() const { return dataFolder.getChildFile ("crash_history.json"); }

juce::File CrashGuard::loadingFile() const
{
    return loadingFolder().getChildFile (CrashGuardProcess::ownName() + ".json");
}

std::atomic<bool>& CrashGuard::sessionClaimed()
{
    static std::atomic<bool> claimed { false };
    return claimed;
}

bool CrashGuard::ownsToken (const juce::String& token) const
{
    for (const auto& record : records)
        if (record.token == token)
            return true;
    return false;
}

bool CrashGuard::rewriteLoadingFile (const juce::StringArray& dropTokens)
{
    // Lock order: the guard's lock (held by every caller), then the process-wide mutex.
    const std::lock_guard<std::mutex> fileLock (loadingFileMutex());
    const auto file = loadingFile();

    // Other guards' loads are kept as found; this guard's are rebuilt from memory.
    juce::Array<juce::var> loads;
    for (const auto& load : readLoads (readJsonObject (file)))
    {
        const auto token = load["token"].toString();
        if (! dropTokens.contains (token) && ! ownsToken (token))
            loads.add (load);
    }
    for (const auto& record : records)
        loads.add (loadObject (record));

    if (loads.isEmpty())
        return ! file.exists() || file.deleteFile();

    const auto& last = loads.getReference (loads.size() - 1);
    auto* top = new juce::DynamicObject();
    for (const auto* key : { "plugin_id", "name", "at", "token" })
        top->setProperty (key, last[key]);
    top->setProperty ("loads", loads);

    if (! createFolder (file.getParentDirectory(), FileAccess::ownerOnly))
        return false;
    return writeTextAtomically (file, juce::JSON::toString (juce::var (top), true), FileAccess::ownerOnly);
}

CrashGuard::Entries CrashGuard::readSuspects() const { return readEntries (suspectsFile()); }
CrashGuard::Entries CrashGuard::readCrashHistory() const { return readEntries (historyFile()); }

void CrashGuard::writeSuspects (const Entries& suspects) const
{
    writeEntries (dataFolder, suspectsFile(), suspects, true);
}

void CrashGuard::writeCrashHistory (const Entries& history) const
{
    writeEntries (dataFolder, historyFile(), history, false);
}

juce::String CrashGuard::sessionId()
{
    static const juce::String id = juce::Uuid().toString(); // thread-safe one-time initialisation
    return id;
}

void CrashGuard::writeSessionFile()
{
    writeSessionFileAt (now());
}

void CrashGuard::writeSessionFileAt (juce::int64 nowMs)
{
    const auto file = sessionsFolder().getChildFile (sessionId() + ".json");
    if (file.existsAsFile() && file.setLastModificationTime (juce::Time (nowMs)))
        return;

    // "pid" alone cannot tell a live session from a dead one whose id was reused;
    // "process" adds the start time.
    auto* session = new juce::DynamicObject();
    session->setProperty ("pid", (int) currentProcessId());
    session->setProperty ("process", CrashGuardProcess::ownName());
    // The file's time is the guard's clock, which liveness is measured against.
    if (createFolder (sessionsFolder(), FileAccess::ownerOnly)
        && writeTextAtomically (file, juce::JSON::toString (juce::var (session), false), FileAccess::ownerOnly))
        file.setLastModificationTime (juce::Time (nowMs));
}

bool CrashGuard::isSessionAlive (const juce::String& id) const
{
    if (id == sessionId())
        return true;

    const auto file = sessionsFolder().getChildFile (id + ".json");
    if (! file.existsAsFile())
        return false;

    const auto session = readJsonObject (file);
    const int pid = session["pid"];
    if (pid <= 0 || now() - file.getLastModificationTime().toMilliseconds() > sessionLifetimeMs)
        return false;

    // A file of the older shape names only the process id.
    const auto process = session["process"].toString();
    if (process.isNotEmpty() && CrashGuardProcess::processIdOf (process) == pid)
        return CrashGuardProcess::isAlive (process);
    return CrashGuardProcess::isAlive (juce::String (pid));
}
} // namespace morlex
