#include "platform/FileWriting.h"

#include "platform/ProcessIdentity.h"

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlex
{
namespace
{
bool writeAll (int fd, const char* data, std::size_t size) noexcept
{
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return false;

        data += written;
        size -= (std::size_t) written;
    }

    return true;
}

bool syncPath (const juce::File& path, int flags) noexcept
{
    const int fd = ::open (path.getFullPathName().toRawUTF8(), flags | O_CLOEXEC);

    if (fd < 0)
        return false;

    const bool synced = ::fsync (fd) == 0;
    ::close (fd);
    return synced;
}

/** Renames and makes the rename itself durable by syncing the folders that changed. */
bool moveAndSync (const juce::File& from, const juce::File& to) noexcept
{
    if (::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) != 0)
        return false;

    // Some file systems cannot sync a folder; the move has happened all the same.
    syncPath (to.getParentDirectory(), O_RDONLY | O_DIRECTORY);

    if (from.getParentDirectory() != to.getParentDirectory())
        syncPath (from.getParentDirectory(), O_RDONLY | O_DIRECTORY);

    return true;
}

/** The mode a file written atomically ends with, or nothing when a new file takes the
    creation mode 0666 less the umask, as every program's new files do. */
std::optional<mode_t> modeForNewFile (const juce::File& target, FileAccess access) noexcept
{
    if (access == FileAccess::ownerOnly)
        return (mode_t) (S_IRUSR | S_IWUSR);

    struct stat existing {};

    if (::stat (target.getFullPathName().toRawUTF8(), &existing) == 0 && S_ISREG (existing.st_mode))
        return (mode_t) (existing.st_mode & 07777);

    return std::nullopt;
}
} // namespace

std::FILE* openForAppend (const juce::File& file)
{
    if (file == juce::File())
        return nullptr;

    return std::fopen (file.getFullPathName().toRawUTF8(), "abe");
}

bool replaceFile (const juce::File& from, const juce::File& to)
{
    // The data must reach the disk before the name does, or a crash can leave an empty file.
    if (! syncPath (from, O_RDONLY))
        return false;

    return moveAndSync (from, to);
}

bool createFolder (const juce::File& folder, FileAccess access)
{
    if (folder == juce::File())
        return false;

    if (folder.isDirectory())
        return true;

    if (! folder.getParentDirectory().createDirectory())
        return false;

    const mode_t mode = access == FileAccess::ownerOnly ? S_IRWXU : (mode_t) 0777;

    // Another process may make it at the same moment; what counts is that it is there.
    return ::mkdir (folder.getFullPathName().toRawUTF8(), mode) == 0 || folder.isDirectory();
}

bool writeTextAtomically (const juce::File& target, const juce::String& text, FileAccess access)
{
    if (target == juce::File())
        return false;

    // Process id and a random part keep two writers of one target apart.
    const auto temp = target.getSiblingFile (target.getFileName() + "." + juce::String (currentProcessId())
                                             + "." + juce::Uuid().toString().substring (0, 12) + ".tmp");
    // A mode that must hold whatever the umask says is set explicitly; it never widens a new
    // file beyond what the umask allows, as the temporary file is made owner-only first.
    const auto mode = modeForNewFile (target, access);
    const int fd = ::open (temp.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode.has_value() ? (mode_t) (S_IRUSR | S_IWUSR) : (mode_t) 0666);

    if (fd < 0)
        return false;

    const auto* bytes = text.toRawUTF8();
    bool written = (! mode.has_value() || ::fchmod (fd, *mode) == 0)
                   && writeAll (fd, bytes, text.getNumBytesAsUTF8())
                   && ::fsync (fd) == 0;
    written = (::close (fd) == 0) && written;

    if (written && moveAndSync (temp, target))
        return true;

    ::unlink (temp.getFullPathName().toRawUTF8());
    return false;
}

bool createPrivateFolder (const juce::File& folder)
{
    if (folder == juce::File())
        return false;
    if (folder.isDirectory())
        return true;
    if (folder.getParentDirectory() != folder && ! createPrivateFolder (folder.getParentDirectory()))
        return false;
    // Another process may make it at the same moment; what counts is that it exists.
    return ::mkdir (folder.getFullPathName().toRawUTF8(), S_IRWXU) == 0 || folder.isDirectory();
}

bool isUsersOwnFolder (const juce::File& folder)
{
    struct stat info {};
    return folder != juce::File() && ::stat (folder.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
} // namespace morlex
