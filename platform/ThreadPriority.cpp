#include "platform/ThreadPriority.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace morlex
{
namespace
{
constexpr int lowNiceStep = 10;

int niceOf (int which, id_t who) noexcept
{
    errno = 0;
    const int value = ::getpriority (which, who);
    return errno == 0 ? value : 0;
}

/** Whether this thread may later lower its nice value back to the process's own: a
    nice value raised without that right could never be undone. */
bool mayRestoreNice (int processNice) noexcept
{
    if (::geteuid() == 0)
        return true;
    rlimit limit {};
    if (::getrlimit (RLIMIT_NICE, &limit) != 0)
        return false;
    return limit.rlim_cur == RLIM_INFINITY || 20 - (int) limit.rlim_cur <= processNice;
}

bool setThreadPolicy (int policy) noexcept
{
    sched_param parameters {};
    parameters.sched_priority = 0;
    return ::pthread_setschedparam (::pthread_self(), policy, &parameters) == 0;
}
} // namespace

bool setThreadPriorityNormal() noexcept
{
    const bool policy = setThreadPolicy (SCHED_OTHER);

    // The nice value is per thread on Linux: take back what setThreadPriorityLow added.
    const auto thread = (id_t) ::gettid();
    const int processNice = niceOf (PRIO_PROCESS, (id_t) ::getpid());
    bool nice = true;
    if (niceOf (PRIO_PROCESS, thread) > processNice)
        nice = ::setpriority (PRIO_PROCESS, thread, processNice) == 0;
    return policy && nice;
}

bool setThreadPriorityLow() noexcept
{
    const bool policy = setThreadPolicy (SCHED_BATCH);

    const int processNice = niceOf (PRIO_PROCESS, (id_t) ::getpid());
    if (mayRestoreNice (processNice))
        ::setpriority (PRIO_PROCESS, (id_t) ::gettid(), juce::jmin (19, processNice + lowNiceStep));
    return policy;
}
} // namespace morlex
