/*
 * Checks the life of a child process, from starting it to collecting its exit status and putting
 * that into words. Once an ended child is reaped, the object holds no child and no handle. The
 * tests run real programs from /bin.
 */
#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <poll.h>

namespace morlex
{
TEST (ChildProcess, SaysHowItEndedInTheWordsItsOwnerGivesForAStatusTakenByAHost)
{
    using How = ChildProcess::Exit::How;
    struct Row
    {
        ChildProcess::Exit exit;
        const char* expected;
    };
    for (const auto& row : { Row { { How::exited, 3 }, "exit code 3" },
                             Row { { How::signalled, SIGKILL }, "killed by signal 9 (Killed)" },
                             Row { { How::unknown, 0 }, "an end whose status the host took" } })
    {
        SCOPED_TRACE (row.expected);
        EXPECT_EQ (row.exit.describe ("the host"), row.expected);
    }
}

TEST (ChildProcess, ItsExitHandleIsReadableOnceItEndedAndItIsReapedWithoutAWait)
{
    ChildProcess child;
    ASSERT_EQ (child.start ({ "/bin/sh", "-c", "read line; exit 5" }, {}), 0);
    EXPECT_EQ (child.start ({ "/bin/true" }, {}), EBUSY) << "one child at a time";
    EXPECT_FALSE (child.reap().has_value()) << "still running";

    // Its standard input is /dev/null, so the read ends at once and the child with it.
    pollfd ended { child.exitHandle(), POLLIN, 0 };
    // Ten seconds is only an upper bound: poll returns 1 as soon as the handle is readable, and 0
    // if time runs out.
    ASSERT_EQ (::poll (&ended, 1, 10000), 1);
    EXPECT_EQ (child.reap(), (ChildProcess::Exit { ChildProcess::Exit::How::exited, 5 }));
    EXPECT_FALSE (child.isRunning());
    EXPECT_EQ (child.exitHandle(), -1);

    // Failures come back from start itself as an errno value, and an empty command counts as a
    // program not found.
    EXPECT_EQ (child.start ({}, {}), ENOENT);
    EXPECT_EQ (child.start ({ "/nonexistent/program" }, {}), ENOENT);
}

TEST (ChildProcess, AKilledChildIsReapedAsSignalled)
{
    ChildProcess child;
    ASSERT_EQ (child.start ({ "/bin/sleep", "30" }, {}), 0);
    child.kill();
    // The kill takes a moment to work, so a reap that does not wait could still find the child
    // running.
    EXPECT_EQ (child.reap (ChildProcess::Reap::waiting), (ChildProcess::Exit { ChildProcess::Exit::How::signalled, SIGKILL }));
}
} // namespace morlex
