#include "platform/ProcessIdentity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace morlex
{
namespace
{
/** Reads the state letter and start time of /proc/<pid>/stat. Plain system calls only, so
    that it stays usable in a forked child. */
bool readProcessStat (juce::int32 pid, char& state, juce::uint64& startTime) noexcept
{
    char path[48];
    std::snprintf (path, sizeof (path), "/proc/%d/stat", (int) pid);
    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return false;

    char text[1024];
    ssize_t length = -1;

    do
        length = ::read (fd, text, sizeof (text) - 1);
    while (length < 0 && errno == EINTR);

    ::close (fd);

    if (length <= 0)
        return false;

    text[length] = '\0';

    // The command name sits in parentheses and may hold anything, ")" and spaces included.
    const char* field = std::strrchr (text, ')');

    if (field == nullptr)
        return false;

    // After it come field 3 (the state) ... field 22 (the start time), one space apart.
    const char* p = field + 1;

    for (int index = 3; index <= 22; ++index)
    {
        while (*p == ' ')
            ++p;

        if (*p == '\0')
            return false;

        if (index == 3)
            state = *p;

        if (index == 22)
        {
            startTime = std::strtoull (p, nullptr, 10);
            return true;
        }

        while (*p != ' ' && *p != '\0')
            ++p;
    }

    return false;
}
} // namespace

juce::uint32 currentProcessId() noexcept
{
    return (juce::uint32) ::getpid();
}

ProcessIdentity currentProcessIdentity() noexcept
{
    const auto pid = (juce::int32) ::getpid();
    return { pid, processStartTime (pid) };
}

juce::uint64 processStartTime (juce::int32 processId) noexcept
{
    char state = 0;
    juce::uint64 startTime = 0;

    if (processId < 1 || ! readProcessStat (processId, state, startTime) || state == 'Z' || state == 'X')
        return 0;

    return startTime;
}

bool isProcessAlive (juce::int32 processId) noexcept
{
    if (processId < 1)
        return false;

    // EPERM: the process exists but belongs to someone else.
    if (::kill ((pid_t) processId, 0) != 0 && errno != EPERM)
        return false;

    // A zombie has ended; only its parent has not collected it yet.
    char state = 0;
    juce::uint64 startTime = 0;

    if (readProcessStat (processId, state, startTime))
        return state != 'Z' && state != 'X';

    return true; // /proc hides the process from us: kill is all we can know
}

bool isProcessAlive (const ProcessIdentity& process) noexcept
{
    if (! isProcessAlive (process.pid))
        return false;

    if (process.startTime == 0)
        return true;

    char state = 0;
    juce::uint64 startTime = 0;

    if (! readProcessStat (process.pid, state, startTime))
        return true;

    return startTime == process.startTime;
}
} // namespace morlex
