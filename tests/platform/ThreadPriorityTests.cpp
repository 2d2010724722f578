/*
 * Checks that a thread's scheduling can be lowered and brought back to normal. The changes run on
 * worker threads, so the test runner's own thread keeps its settings. Each worker stores its
 * readings in locals of the test, which are examined only after join.
 */
#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace morlex
{
TEST (PlatformThreads, PriorityGoesBackToNormal)
{
    int policy = -1, priority = -1;
    bool changed = false, reset = false;

    std::thread worker ([&] {
        // Outside the real-time policies Linux accepts only static priority 0, which the empty
        // braces give.
        sched_param batch {};
        // Leaves the default policy first; otherwise the reset would have nothing to undo.
        changed = ::pthread_setschedparam (::pthread_self(), SCHED_BATCH, &batch) == 0;
        reset = setThreadPriorityNormal();

        sched_param now {};
        ::pthread_getschedparam (::pthread_self(), &policy, &now);
        priority = now.sched_priority;
    });
    worker.join();

    ASSERT_TRUE (changed);
    EXPECT_TRUE (reset);
    EXPECT_EQ (policy, SCHED_OTHER);
    EXPECT_EQ (priority, 0);
}

TEST (PlatformThreads, ALowPriorityIsUndoneByTheNormalOne)
{
    struct Reading
    {
        int policy = -1, nice = 0;
    };
    auto read = []
    {
        Reading r;
        sched_param now {};
        ::pthread_getschedparam (::pthread_self(), &r.policy, &now);
        // On Linux the nice value belongs to each thread, and a thread id here reads that thread's
        // alone.
        r.nice = ::getpriority (PRIO_PROCESS, (id_t) ::gettid());
        return r;
    };
    Reading before, low, normal;
    bool lowered = false, raised = false;

    std::thread worker ([&] {
        before = read();
        lowered = setThreadPriorityLow();
        low = read();
        raised = setThreadPriorityNormal();
        normal = read();
    });
    worker.join();

    ASSERT_TRUE (lowered);
    EXPECT_EQ (low.policy, SCHED_BATCH);
    // Not strictly greater, because a thread that starts at the maximum of 19 cannot go higher.
    EXPECT_GE (low.nice, before.nice);
    EXPECT_TRUE (raised);
    EXPECT_EQ (normal.policy, SCHED_OTHER);
    EXPECT_EQ (normal.nice, before.nice);
    EXPECT_EQ (::getpriority (PRIO_PROCESS, (id_t) ::getpid()), before.nice) << "only the thread changed";
}
} // namespace morlex
