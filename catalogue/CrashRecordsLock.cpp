#include "catalogue/CrashRecordsLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace morlex
{
CrashRecordsLock::CrashRecordsLock (const juce::File& dataFolder, int timeoutMs)
{
    // No data folder means no records to change; writers create it only after reading.
    if (! dataFolder.isDirectory())
        return;

    // Close-on-exec: a child process (the scanner) must never inherit the lock.
    descriptor = ::open (lockFile (dataFolder).getFullPathName().toRawUTF8(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    for (;;)
    {
        if (::flock (descriptor, LOCK_EX | LOCK_NB) == 0)
        {
            held = true;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK
            || (juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

CrashRecordsLock::~CrashRecordsLock()
{
    if (descriptor >= 0)
        ::close (descriptor); // also releases the lock
}

juce::File CrashRecordsLock::lockFile (const juce::File& dataFolder)
{
    return dataFolder.getChildFile ("crash_records.lock");
}
} // namespace morlex
