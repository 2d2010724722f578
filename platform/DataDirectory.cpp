#include "platform/DataDirectory.h"

#include "platform/FileLock.h"
#include "platform/FileWriting.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace morlex
{
namespace
{
const char* const logPrefix = "[DataDirectory] ";

struct CarriedEntry
{
    const char* name;
    FileAccess access;
};

// The entries of the old layout, in the order they are carried over. chat.json holds the
// service's key and the catalogue's lists decide what may load, so their copies are this
// user's alone.
const CarriedEntry carriedEntries[] = {
    { "RackPresets", FileAccess::standard },
    { "cards", FileAccess::standard },
    { "chat.json", FileAccess::ownerOnly },
    { "known_plugins.xml", FileAccess::ownerOnly },
    { "blacklist.txt", FileAccess::ownerOnly },
    { "quarantined.txt", FileAccess::ownerOnly },
    { "timed_out.txt", FileAccess::ownerOnly },
    { "missing.txt", FileAccess::ownerOnly },
};

/** An XDG base directory: the variable when it holds an absolute path, else the fallback. */
juce::File xdgFolder (const char* variable, const char* fallbackBelowHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});

    if (value.isNotEmpty() && juce::File::isAbsolutePath (value))
        return juce::File (value);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallbackBelowHome);
}

/** MORLEX_DATA_DIR when it holds an absolute path; a relative one counts as unset. */
juce::File dataFolderFromEnvironment()
{
    const auto value = juce::SystemStats::getEnvironmentVariable ("MORLEX_DATA_DIR", {});

    if (value.isNotEmpty() && juce::File::isAbsolutePath (value))
        return juce::File (value);

    return {};
}

const char* rawPath (const juce::File& file)
{
    return file.getFullPathName().toRawUTF8();
}

bool copyFileContents (const juce::File& from, const juce::File& to, mode_t mode)
{
    const int in = ::open (rawPath (from), O_RDONLY | O_CLOEXEC);

    if (in < 0)
        return false;

    const int out = ::open (rawPath (to), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool copied = out >= 0 && ::fchmod (out, mode) == 0;
    char buffer[65536];

    while (copied)
    {
        const auto got = ::read (in, buffer, sizeof (buffer));

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
        {
            copied = got == 0;
            break;
        }

        for (ssize_t done = 0; copied && done < got;)
        {
            const auto written = ::write (out, buffer + done, (size_t) (got - done));

            if (written < 0 && errno == EINTR)
                continue;

            copied = written > 0;
            done += written > 0 ? written : 0;
        }
    }

    copied = copied && ::fsync (out) == 0;

    if (out >= 0)
        copied = (::close (out) == 0) && copied;

    ::close (in);
    return copied;
}

/** Copies a file, or a folder with all it holds. Links inside a folder are copied as links,
    never followed, so a link cannot lead the copy in circles or out of the folder. */
bool copyEntry (const juce::File& from, const juce::File& to, FileAccess access, bool followLink)
{
    struct stat info {};

    if ((followLink ? ::stat (rawPath (from), &info) : ::lstat (rawPath (from), &info)) != 0)
        return false;

    const auto permissions = (mode_t) (info.st_mode & 0777);

    if (S_ISLNK (info.st_mode))
    {
        char target[4096];
        const auto length = ::readlink (rawPath (from), target, sizeof (target) - 1);

        if (length < 0)
            return false;

        target[length] = '\0';
        return ::symlink (target, rawPath (to)) == 0;
    }

    if (S_ISREG (info.st_mode))
        return copyFileContents (from, to, access == FileAccess::ownerOnly ? (permissions & 0600) : permissions);

    if (! S_ISDIR (info.st_mode))
        return true; // sockets, pipes and devices are no data of ours

    if (::mkdir (rawPath (to), (permissions | S_IRWXU) & (access == FileAccess::ownerOnly ? 0700 : 0777)) != 0)
        return false;

    DIR* folder = ::opendir (rawPath (from));

    if (folder == nullptr)
        return false;

    bool copied = true;

    while (copied)
    {
        errno = 0;
        const auto* entry = ::readdir (folder);

        if (entry == nullptr)
        {
            copied = errno == 0;
            break;
        }

        const juce::String name (juce::CharPointer_UTF8 (entry->d_name));

        if (name == "." || name == "..")
            continue;

        copied = copyEntry (from.getChildFile (name), to.getChildFile (name), access, false);
    }

    ::closedir (folder);
    return copied;
}

/** A real folder (not a link) that holds nothing. */
bool isEmptyFolder (const juce::File& folder)
{
    struct stat info {};
    if (::lstat (rawPath (folder), &info) != 0 || ! S_ISDIR (info.st_mode))
        return false;

    DIR* listing = ::opendir (rawPath (folder));
    if (listing == nullptr)
        return false;

    bool empty = true;
    while (const auto* entry = ::readdir (listing))
        if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
        {
            empty = false;
            break;
        }
    ::closedir (listing);
    return empty;
}

/** Nothing there yet, or only an empty folder: a lookup makes the rack preset folder before any preset is in it. */
bool isMissing (const juce::File& target)
{
    return (! target.exists() && ! target.isSymbolicLink()) || isEmptyFolder (target);
}

/** Renames without ever replacing what is there, except an empty folder. */
bool renameIntoPlace (const juce::File& from, const juce::File& to)
{
    if (::renameat2 (AT_FDCWD, rawPath (from), AT_FDCWD, rawPath (to), RENAME_NOREPLACE) == 0)
        return true;

    const int failure = errno;
    if (failure == EEXIST && from.isDirectory() && isEmptyFolder (to))
        return ::rename (rawPath (from), rawPath (to)) == 0; // fails by itself once the folder holds anything

    if (failure != EINVAL && failure != ENOSYS)
        return false;

    // A file system without the no-replace rename: check, then move.
    return isMissing (to) && ::rename (rawPath (from), rawPath (to)) == 0;
}
} // namespace

juce::File DataDirectory::get()
{
    static std::once_flag migrated;
    std::call_once (migrated, [] { migrate(); });
    return resolve();
}

juce::File DataDirectory::resolve()
{
    const auto fromEnvironment = dataFolderFromEnvironment();

    if (fromEnvironment != juce::File())
        return fromEnvironment;

    return xdgFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("Halvardin");
}

juce::File DataDirectory::logsFolder()
{
    const auto fromEnvironment = dataFolderFromEnvironment();

    if (fromEnvironment != juce::File())
        return fromEnvironment.getChildFile ("Logs");

    return xdgFolder ("XDG_STATE_HOME", ".local/state").getChildFile ("Halvardin").getChildFile ("Logs");
}

juce::File DataDirectory::oldDataFolder()
{
    // Earlier versions kept their data below the framework's per-user application-data folder.
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Morlex");
}

juce::File DataDirectory::migrationLockFile()
{
    const juce::String name ("com.halvardin.Halvardin.data-migration");
    const auto runtime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});

    if (runtime.isNotEmpty() && juce::File::isAbsolutePath (runtime) && juce::File (runtime).isDirectory())
        return juce::File (runtime).getChildFile (name + ".lock");

    // The shared temporary folder: the user id keeps users apart.
    return juce::File ("/tmp").getChildFile (name + "-" + juce::String ((juce::int64) ::getuid()) + ".lock");
}

void DataDirectory::migrate()
{
    if (dataFolderFromEnvironment() != juce::File())
        return;

    const auto oldFolder = oldDataFolder();

    if (carryOver (oldFolder, resolve(), 10000))
        juce::Logger::writeToLog (juce::String (logPrefix)
                                  + "carried rack presets, plugin cards or the chat configuration over from "
                                  + oldFolder.getFullPathName());
}

bool DataDirectory::carryOver (const juce::File& oldFolder, const juce::File& newFolder, int lockTimeoutMs)
{
    if (! oldFolder.isDirectory())
        return false;

    FileLock lock (migrationLockFile());

    if (! lock.acquire (lockTimeoutMs))
    {
        juce::Logger::writeToLog (juce::String (logPrefix)
                                  + "another process is copying the old data across; the next launch checks again");
        return false;
    }

    bool carried = false;

    for (const auto& entry : carriedEntries)
    {
        const auto source = oldFolder.getChildFile (entry.name);
        const auto target = newFolder.getChildFile (entry.name);

        if (! source.exists() || ! isMissing (target))
            continue;

        if (! newFolder.createDirectory())
        {
            juce::Logger::writeToLog (juce::String (logPrefix) + "could not create " + newFolder.getFullPathName());
            break;
        }

        // A copy that an interrupted launch left behind is never trusted.
        const auto staging = newFolder.getChildFile (juce::String (entry.name) + ".migrating");
        staging.deleteRecursively (false);

        if (copyEntry (source, staging, entry.access, true) && renameIntoPlace (staging, target))
        {
            carried = true;
            continue;
        }

        staging.deleteRecursively (false);
        juce::Logger::writeToLog (juce::String (logPrefix) + "could not copy " + source.getFullPathName()
                                  + " across; the next launch tries again");
    }

    return carried;
}
} // namespace morlex
