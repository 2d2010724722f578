#include "platform/DataDirectory.h"
#include "platform/JsonLimits.h"
#include "platform/FileWriting.h"
#include "platform/ProcessIdentity.h"
#include "platform/JsonText.h"
#include "surfaces/hub/SessionHubParts.h"

#include <cstdio>
#include <cstdlib>

namespace morlex
{
namespace
{
/** A discovery file holds a few short members; anything larger is no discovery file. */
constexpr std::size_t maxDiscoveryFileBytes = 64 * 1024;

/** The document of a discovery file, read without following a FIFO or a device into a wait;
    void when it is none. */
juce::var readDiscoveryFile (const juce::File& file)
{
    juce::var written;
    if (readJsonFile (file, maxDiscoveryFileBytes, written).failed() || ! written.isObject() || written.isArray())
        return {};
    return written;
}

juce::String notOwnFolderError (const juce::File& folder)
{
    return "MORLEX_HUB_DIR names a folder that is not this user's own or that others may write in: "
           + folder.getFullPathName();
}

juce::File ownFileIn (const juce::File& folder)
{
    return folder.getChildFile ("hub-" + juce::String (currentProcessId()) + ".json");
}

juce::String hostFileName()
{
    return juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFileName();
}

/** The pid a folder-mode file name carries; 0 when the name is not "hub-<digits>.json". */
juce::int32 pidOfName (const juce::String& fileName)
{
    if (! fileName.startsWith ("hub-") || ! fileName.endsWith (".json"))
        return 0;
    const auto digits = fileName.substring (4, fileName.length() - 5);
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789") || digits.length() > 9)
        return 0;
    return (juce::int32) digits.getIntValue();
}
} // namespace

juce::String SessionHub::timeText (juce::Time time)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%06.03f", time.getYear(), time.getMonth() + 1,
                   time.getDayOfMonth(), time.getHours(), time.getMinutes(),
                   time.getSeconds() + time.getMilliseconds() / 1000.0);
    const int offset = time.getUTCOffsetSeconds();
    if (offset == 0)
        return juce::String (text) + "Z";

    char zone[16];
    const int minutes = std::abs (offset) / 60;
    std::snprintf (zone, sizeof (zone), "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return juce::String (text) + juce::String (zone);
}

SessionHub::Location SessionHub::hubLocation()
{
    Location where;
    const auto file = juce::SystemStats::getEnvironmentVariable ("MORLEX_HUB_FILE", {});
    const auto folder = juce::SystemStats::getEnvironmentVariable ("MORLEX_HUB_DIR", {});
    if (file.isNotEmpty())
    {
        if (file.startsWithChar ('/'))
            where = { Location::Mode::file, juce::File (file), {} };
        else
            where.error = "MORLEX_HUB_FILE must be an absolute path";
    }
    else if (folder.isNotEmpty())
    {
        if (! folder.startsWithChar ('/'))
            where.error = "MORLEX_HUB_DIR must be an absolute path";
        // Others could plant files in such a folder, or swap this hub's file for their own; a
        // folder yet to be made is made this user's alone.
        else if (juce::File (folder).exists() && ! isUsersOwnFolder (juce::File (folder)))
            where.error = notOwnFolderError (juce::File (folder));
        else
            where = { Location::Mode::folder, juce::File (folder), {} };
    }
    else
    {
        where = { Location::Mode::folder, DataDirectory::get().getChildFile ("hubs"), {} };
    }
    return where;
}

bool SessionHub::writeDiscoveryFile (const Location& where)
{
    auto* object = new juce::DynamicObject();
    const juce::var document (object);
    const bool folderMode = where.mode == Location::Mode::folder;
    if (folderMode)
        object->setProperty ("version", 1);
    {
        const juce::ScopedLock lock (instancesLock);
        object->setProperty ("port", boundPort);
        object->setProperty ("token", token);
    }
    object->setProperty ("pid", (juce::int64) currentProcessId());
    if (folderMode)
    {
        object->setProperty ("process", hostFileName());
        object->setProperty ("started_at", timeText (juce::Time::getCurrentTime()));
        // A pid is reused: with its start time the next hub tells this process from a later one.
        object->setProperty ("process_start", (juce::int64) currentProcessIdentity().startTime);
    }

    juce::File target;
    if (folderMode)
    {
        // Checked again once it exists: another user may have made it since it was looked at.
        if (! createPrivateFolder (where.path) || ! isUsersOwnFolder (where.path))
            return false;
        target = ownFileIn (where.path);
    }
    else if (where.mode == Location::Mode::file)
    {
        if (! createPrivateFolder (where.path.getParentDirectory()))
            return false;
        target = where.path;
    }
    else
    {
        return false;
    }

    // The token is a secret: the file is this user's alone from its first byte on.
    return writeTextAtomically (target, toJsonText (document), FileAccess::ownerOnly);
}

void SessionHub::removeDiscoveryFile()
{
    Location where;
    int heldPort = 0;
    juce::String heldToken;
    {
        const juce::ScopedLock lock (instancesLock);
        where = location;
        heldPort = boundPort;
        heldToken = token;
    }
    if (heldPort == 0)
        return;

    if (where.mode == Location::Mode::folder)
    {
        ownFileIn (where.path).deleteFile();
        return;
    }
    if (where.mode != Location::Mode::file || ! where.path.existsAsFile())
        return;

    // Another process may have taken the file over since: only our own is removed.
    const auto written = readDiscoveryFile (where.path);
    if (written["port"].isInt() || written["port"].isInt64())
        if ((int) written["port"] == heldPort && jsonString (written["token"]) == heldToken)
            where.path.deleteFile();
}

void SessionHub::pruneStaleFiles (const juce::File& folder)
{
    // Files that others planted are never looked at; the hub's own file was not written either.
    if (! isUsersOwnFolder (folder))
        return;
    const auto ownPid = (juce::int32) currentProcessId();
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "hub-*.json"))
    {
        const auto pid = pidOfName (file.getFileName());
        if (pid == 0 || pid == ownPid)
            continue;

        ProcessIdentity writer { pid, 0 };
        const auto start = readDiscoveryFile (file)["process_start"];
        if (start.isInt() || start.isInt64())
            writer.startTime = (juce::uint64) (juce::int64) start;
        if (! isProcessAlive (writer))
            file.deleteFile();
    }
}
} // namespace morlex
