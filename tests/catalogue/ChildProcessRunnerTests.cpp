/*
 * Starts real child processes through ChildProcessRunner, mostly short /bin/sh scripts, and checks
 * how their end, output and inherited state are reported. A typical test calls start, waits in
 * waitForExit and compares the resulting Exit, where an empty result means that no end is known
 * yet. Tests of killing and destruction look the process up in /proc as well, so they need a
 * system that has it. Signal dispositions belong to the whole test process, so the tests that
 * change one put it back.
 */
#include "catalogue/ChildProcessRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace morlex
{
namespace
{
using Exit = ChildProcessRunner::Exit;

// The script travels as one argument after -c, so only sh parses its spaces and quotes.
juce::StringArray shell (const juce::String& script)
{
    return { "/bin/sh", "-c", script };
}

// A zombie keeps its /proc entry, so this stays true for a dead child until it is reaped. That is
// how the tests notice a kill without a wait.
bool processExists (int pid)
{
    return juce::File ("/proc/" + juce::String (pid)).exists();
}

/** Gone, or dead and waiting for whoever reaps orphans. */
bool processEnded (int pid)
{
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or a closing one, hence the cut after the last ")". For "4711 (sleep) Z 4700"
    // the rest is "Z 4700", a zombie. An empty read means the process has gone.
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return stat.isEmpty() || stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
}

/** Makes the system reap this process's children by itself while it lives, as some hosts do. */
struct ChildrenReapedElsewhere
{
    // With SIGCHLD ignored, the kernel drops a child's status when it ends and leaves no zombie,
    // so a later wait finds nothing to collect.
    ChildrenReapedElsewhere() { previous = std::signal (SIGCHLD, SIG_IGN); }
    ~ChildrenReapedElsewhere() { std::signal (SIGCHLD, previous); }
    void (*previous) (int) = SIG_DFL;
};
} // namespace

TEST (ChildProcessRunner, ReportsHowTheChildEnded)
{
    struct Case
    {
        const char* script;
        Exit expected;
    };
    // 255 is the largest code an exit status can carry. In the kill rows $$ is the shell's own id,
    // so the shell itself dies and the second value is a signal number, not an exit code.
    const Case cases[] = {
        { "exit 0", { Exit::How::exited, 0 } },
        { "exit 3", { Exit::How::exited, 3 } },
        { "exit 255", { Exit::How::exited, 255 } },
        { "kill -SEGV $$", { Exit::How::signalled, SIGSEGV } },
        { "kill -ABRT $$", { Exit::How::signalled, SIGABRT } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ChildProcessRunner runner;
        ASSERT_TRUE (runner.start (shell (c.script)).wasOk());
        const auto exit = runner.waitForExit (10000);
        ASSERT_TRUE (exit.has_value());
        EXPECT_EQ (*exit, c.expected) << exit->describe();
        EXPECT_FALSE (runner.isRunning());
    }
}

TEST (ChildProcessRunner, PassesEveryArgumentAsItIsIncludingEmptyOnes)
{
    // The "sh" after the script becomes $0, so "$@" holds the five arguments behind it. printf
    // repeats its format for each one, so an empty argument shows as [] and a lost one as a
    // missing pair.
    juce::StringArray arguments { "/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "", "a b", "q\"x", "" };
    arguments.add (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")));
    ChildProcessRunner runner;
    ASSERT_TRUE (runner.start (arguments, ChildProcessRunner::Output::capture).wasOk());
    ASSERT_TRUE (runner.waitForExit (10000).has_value());
    EXPECT_EQ (runner.capturedOutput(), juce::String (juce::CharPointer_UTF8 ("[][a b][q\"x][][\xc3\xa9]")));
}

TEST (ChildProcessRunner, ChildInheritsNoDescriptorButItsStandardStreams)
{
    const int inheritable = ::open ("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose
    // A number below 3 would name a standard stream, which the child is meant to have.
    ASSERT_GE (inheritable, 3);

    ChildProcessRunner runner;
    ASSERT_TRUE (runner.start (shell ("[ -e /proc/$$/fd/" + juce::String (inheritable) + " ] && echo leaked; "
                                      "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && echo streams"),
                               ChildProcessRunner::Output::capture)
                    .wasOk());
    ASSERT_TRUE (runner.waitForExit (10000).has_value());
    EXPECT_EQ (runner.capturedOutput().trim(), "streams");
    ::close (inheritable);
}

TEST (ChildProcessRunner, ChildStartsWithDefaultSignalsEvenWhenTheHostIgnoresThem)
{
    // Shells cannot undo a signal that was ignored when they started, so an inherited
    // SIG_IGN would turn this crash into a clean exit.
    auto* previous = std::signal (SIGPIPE, SIG_IGN);
    ChildProcessRunner runner;
    ASSERT_TRUE (runner.start (shell ("kill -PIPE $$; exit 0")).wasOk());
    const auto exit = runner.waitForExit (10000);
    std::signal (SIGPIPE, previous);
    ASSERT_TRUE (exit.has_value());
    EXPECT_EQ (*exit, (Exit { Exit::How::signalled, SIGPIPE }));
}

TEST (ChildProcessRunner, AProgramThatCannotBeExecutedIsAStartFailure)
{
    const juce::TemporaryFile notExecutable (".sh");
    ASSERT_TRUE (notExecutable.getFile().replaceWithText ("#!/bin/sh\nexit 0\n"));

    // A path that does not exist, a script without execute permission and a directory: exec
    // refuses each for a different reason, and start has to report it instead of leaving a child
    // that ends at once.
    const juce::String programs[] = { "/nonexistent/morlex_scanner", notExecutable.getFile().getFullPathName(), "/tmp" };
    for (const auto& program : programs)
    {
        SCOPED_TRACE (program);
        ChildProcessRunner runner;
        const auto started = runner.start ({ program });
        EXPECT_TRUE (started.failed());
        EXPECT_TRUE (started.getErrorMessage().startsWith ("cannot start " + program));
        EXPECT_FALSE (runner.isRunning());
        EXPECT_FALSE (runner.waitForExit (0).has_value());
    }
    EXPECT_TRUE (ChildProcessRunner().start ({}).failed());
}

TEST (ChildProcessRunner, WaitsInSlicesAndKillsAndReapsAChildThatDoesNotEnd)
{
    ChildProcessRunner runner;
    ASSERT_TRUE (runner.start ({ "/bin/sleep", "30" }).wasOk());
    const int pid = runner.processId();

    // Running out of time gives an empty result and leaves the child alone, so a caller can wait
    // in slices. Zero only looks.
    EXPECT_FALSE (runner.waitForExit (50).has_value());
    EXPECT_FALSE (runner.waitForExit (0).has_value());
    EXPECT_TRUE (runner.isRunning());

    runner.kill();
    EXPECT_FALSE (runner.isRunning());
    EXPECT_FALSE (processExists (pid)) << "killed child left as a zombie";
    // The end stays readable after kill, and asking again gives the same answer.
    ASSERT_TRUE (runner.waitForExit (0).has_value());
    EXPECT_EQ (*runner.waitForExit (0), (Exit { Exit::How::signalled, SIGKILL }));
}

TEST (ChildProcessRunner, AStatusTakenByAHostThatReapsItsChildrenIsUnknown)
{
    // Declared outside the loop so that it outlives both runners.
    const ChildrenReapedElsewhere reaper;
    for (const char* script : { "exit 3", "kill -SEGV $$" })
    {
        SCOPED_TRACE (script);
        ChildProcessRunner runner;
        ASSERT_TRUE (runner.start (shell (script)).wasOk());
        const auto exit = runner.waitForExit (10000);
        ASSERT_TRUE (exit.has_value());
        EXPECT_EQ (exit->how, Exit::How::unknown) << exit->describe();
        EXPECT_EQ (exit->describe(), "an end whose status another part of the host took");
        EXPECT_FALSE (runner.isRunning());
    }
}

TEST (ChildProcessRunner, AKillEndsWhatTheChildStartedToo)
{
    ChildProcessRunner runner;
    // The shell prints the id of its background sleep and then waits, so it is still alive as the
    // direct child when the kill comes.
    ASSERT_TRUE (runner.start (shell ("sleep 30 & echo $!; wait"), ChildProcessRunner::Output::capture).wasOk());
    int grandchild = 0;
    for (int i = 0; i < 1000 && grandchild == 0; ++i)
    {
        runner.waitForExit (10);
        // Empty text converts to 0, which keeps the loop going until the id has arrived.
        grandchild = runner.capturedOutput().trim().getIntValue();
    }
    ASSERT_GT (grandchild, 0);
    EXPECT_EQ (::getpgid (grandchild), runner.processId()) << "the child leads a group of its own";
    ASSERT_NE (::getpgid (runner.processId()), ::getpgrp());

    runner.kill();
    // The grandchild is not ours to wait for, and whoever inherits it may reap it late. So this
    // polls for about five seconds and accepts a zombie as ended.
    for (int i = 0; i < 1000 && ! processEnded (grandchild); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_TRUE (processEnded (grandchild));
}

TEST (ChildProcessRunner, ADescriptorClosedEarlyDoesNotEndTheWait)
{
    ChildProcessRunner runner;
    // The exec gives up the capture pipe while the shell runs on for 0.3 s. A wait that took end
    // of file for the child's end would miss exit code 4.
    ASSERT_TRUE (runner.start (shell ("echo early; exec >/dev/null 2>&1; sleep 0.3; exit 4"), ChildProcessRunner::Output::capture).wasOk());
    const auto exit = runner.waitForExit (10000);
    ASSERT_TRUE (exit.has_value());
    EXPECT_EQ (*exit, (Exit { Exit::How::exited, 4 }));
    EXPECT_EQ (runner.capturedOutput(), "early\n");
}

TEST (ChildProcessRunnerLifetime, DestroyingTheRunnerKillsAndReapsItsChild)
{
    int pid = -1;
    {
        ChildProcessRunner runner;
        ASSERT_TRUE (runner.start ({ "/bin/sleep", "30" }, ChildProcessRunner::Output::capture).wasOk());
        pid = runner.processId();
        ASSERT_TRUE (processExists (pid));
    }
    EXPECT_FALSE (processExists (pid));

    // One runner serves one child after another.
    ChildProcessRunner runner;
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (runner.start (shell ("exit " + juce::String (round))).wasOk());
        // The refused start must not disturb the first child: the wait below still yields 0, 1 and
        // 2 in turn, not 9.
        EXPECT_TRUE (runner.start (shell ("exit 9")).failed()) << "second child while one runs";
        const auto exit = runner.waitForExit (10000);
        ASSERT_TRUE (exit.has_value());
        EXPECT_EQ (exit->code, round);
    }
}
} // namespace morlex
