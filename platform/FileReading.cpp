#include "platform/FileReading.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlex
{
bool isExistingFile (const juce::File& file)
{
    return file.existsAsFile();
}

bool isRegularFile (const juce::File& file)
{
    struct stat info {};
    return file != juce::File() && ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

FileRead readRegularFile (const juce::File& file, std::size_t maxBytes, juce::MemoryBlock& bytes, Oversize oversize)
{
    bytes.reset();

    if (file == juce::File())
        return FileRead::notRegular;

    // Without O_NONBLOCK, opening a FIFO waits for a writer; the type is known only once it is open.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);

    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ENXIO ? FileRead::notRegular : FileRead::failed;

    struct stat info {};

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        return FileRead::notRegular;
    }

    // One byte beyond the limit tells a file that is too large, also one that grew since fstat.
    const bool probeOneMore = oversize == Oversize::refuse && maxBytes < std::numeric_limits<std::size_t>::max();
    const auto wanted = probeOneMore ? maxBytes + 1 : maxBytes;
    juce::MemoryBlock read;
    std::size_t done = 0;
    bool failed = false;
    {
        // The stream trims the block to what was written when it goes.
        juce::MemoryOutputStream out (read, false);
        out.preallocate (std::min (wanted, (std::size_t) info.st_size + 1));
        char buffer[65536];

        while (done < wanted)
        {
            const auto got = ::read (fd, buffer, std::min (sizeof (buffer), wanted - done));

            if (got < 0 && errno == EINTR)
                continue;

            failed = got < 0 || (got > 0 && ! out.write (buffer, (std::size_t) got));

            if (got <= 0 || failed)
                break;

            done += (std::size_t) got;
        }
    }

    ::close (fd);

    if (failed)
        return FileRead::failed;

    if (done > maxBytes)
        return FileRead::tooLarge;

    bytes.swapWith (read);
    return FileRead::ok;
}

juce::int64 modificationTimeNs (const juce::File& file) noexcept
{
    struct stat info {};
    if (file == juce::File() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return 0;
    return (juce::int64) info.st_mtim.tv_sec * 1000000000 + (juce::int64) info.st_mtim.tv_nsec;
}
} // namespace morlex
