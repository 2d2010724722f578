#include "platform/ProcessIdentity.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morlex
{
namespace
{
/** A child that ends at once; the caller reaps it (or not). */
pid_t startShortLivedChild()
{
    const pid_t child = ::fork();

    if (child == 0)
        ::_exit (0);

    return child;
}

bool waitUntilZombie (pid_t pid)
{
    for (int i = 0; i < 2000; ++i)
    {
        siginfo_t info {};

        if (::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;

        juce::Thread::sleep (1);
    }

    return false;
}
} // namespace

TEST (PlatformProcesses, OnlyRunningProcessesAreAlive)
{
    EXPECT_FALSE (isProcessAlive (0));
    EXPECT_FALSE (isProcessAlive (-5));
    EXPECT_TRUE (isProcessAlive ((juce::int32) ::getpid()));
    EXPECT_EQ (currentProcessId(), (juce::uint32) ::getpid());

    const auto reaped = startShortLivedChild();
    ASSERT_GT (reaped, 0);
    ::waitpid (reaped, nullptr, 0);
    EXPECT_FALSE (isProcessAlive ((juce::int32) reaped));

    // An ended child that its parent has not collected yet still answers kill (pid, 0).
    const auto zombie = startShortLivedChild();
    ASSERT_GT (zombie, 0);
    ASSERT_TRUE (waitUntilZombie (zombie));
    EXPECT_FALSE (isProcessAlive ((juce::int32) zombie));
    EXPECT_EQ (processStartTime ((juce::int32) zombie), 0u);
    ::waitpid (zombie, nullptr, 0);
}

TEST (PlatformProcesses, AProcessOfAnotherUserIsAlive)
{
    if (::getuid() != 0)
    {
        EXPECT_TRUE (isProcessAlive (1)); // init belongs to root
        return;
    }

    // As root every process may be signalled; a child that gives up root sees the refusal.
    const pid_t child = ::fork();

    if (child == 0)
    {
        if (::setgid (65534) != 0 || ::setuid (65534) != 0)
            ::_exit (3);

        const bool bothAlive = isProcessAlive ((juce::int32) ::getppid()) && isProcessAlive (1);
        ::_exit (bothAlive ? 0 : 1);
    }

    ASSERT_GT (child, 0);
    int status = 0;
    ::waitpid (child, &status, 0);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);
}

TEST (PlatformProcesses, IdentityTellsAReusedProcessIdApart)
{
    const auto self = currentProcessIdentity();
    EXPECT_EQ (self.pid, (juce::int32) ::getpid());
    ASSERT_NE (self.startTime, 0u);
    EXPECT_TRUE (isProcessAlive (self));

    // Another process under this pid started at another time.
    EXPECT_FALSE (isProcessAlive (ProcessIdentity { self.pid, self.startTime + 1 }));
    // A record without a start time can only be checked by its pid.
    EXPECT_TRUE (isProcessAlive (ProcessIdentity { self.pid, 0 }));

    const auto ended = startShortLivedChild();
    ASSERT_GT (ended, 0);
    ::waitpid (ended, nullptr, 0);
    EXPECT_FALSE (isProcessAlive (ProcessIdentity { (juce::int32) ended, self.startTime }));
}

TEST (PlatformProcesses, StartTimeSurvivesAProcessNameWithParenthesesAndSpaces)
{
    int toChild[2], fromChild[2];
    ASSERT_EQ (::pipe (toChild), 0);
    ASSERT_EQ (::pipe (fromChild), 0);

    const pid_t child = ::fork();

    if (child == 0)
    {
        char go = 0;
        ::prctl (PR_SET_NAME, "x) 1 2 (3 4", 0, 0, 0);
        (void) ! ::write (fromChild[1], "r", 1);
        (void) ! ::read (toChild[0], &go, 1);
        ::_exit (0);
    }

    ASSERT_GT (child, 0);
    char ready = 0;
    ASSERT_EQ (::read (fromChild[0], &ready, 1), 1);

    const auto startTime = processStartTime ((juce::int32) child);
    EXPECT_GE (startTime, currentProcessIdentity().startTime);
    EXPECT_TRUE (isProcessAlive (ProcessIdentity { (juce::int32) child, startTime }));

    (void) ! ::write (toChild[1], "g", 1);
    ::waitpid (child, nullptr, 0);

    for (int fd : { toChild[0], toChild[1], fromChild[0], fromChild[1] })
        ::close (fd);
}
} // namespace morlex
