#include "platform/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace morlex
{
FileLock::FileLock (juce::File lockFile) : file (std::move (lockFile))
{
}

FileLock::~FileLock()
{
    release();

    if (descriptor >= 0)
        ::close (descriptor);
}

bool FileLock::acquire (int timeoutMs, Mode mode)
{
    if (held)
        return true;

    if (descriptor < 0)
    {
        // No links followed: a planted link must not make us create or lock another file.
        descriptor = ::open (file.getFullPathName().toRawUTF8(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

        if (descriptor < 0)
            return false;
    }

    const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;

    if (timeoutMs < 0)
    {
        while (::flock (descriptor, operation) != 0)
            if (errno != EINTR)
                return false;

        held = true;
        return true;
    }

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        if (::flock (descriptor, operation | LOCK_NB) == 0)
        {
            held = true;
            return true;
        }

        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;

        // Differences of the wrapping counter, so a wrap during the wait does no harm.
        if ((juce::int32) (deadline - juce::Time::getMillisecondCounter()) <= 0)
            return false;

        juce::Thread::sleep (2);
    }
}

void FileLock::release()
{
    if (! held)
        return;

    ::flock (descriptor, LOCK_UN);
    held = false;
}
} // namespace morlex
