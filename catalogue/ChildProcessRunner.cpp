#include "catalogue/ChildProcessRunner.h"

#include "platform/SpawnSetup.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morlex
{
namespace
{
// Without a pidfd (older kernels) the wait falls back to polling in slices this short.
constexpr int kPollSliceMs = 5;

juce::Result startFailure (const juce::String& program, int error)
{
    return juce::Result::fail ("cannot start " + program + ": " + juce::String (std::strerror (error)));
}

int millisecondsUntil (std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
    return (int) juce::jlimit<long long> (0, 1 << 30, (long long) left.count());
}
} // namespace

juce::String ChildProcessRunner::Exit::describe() const
{
    if (how == How::exited)
        return "exit code " + juce::String (code);
    if (how == How::unknown)
        return "an end whose status another part of the host took";
    const char* name = ::strsignal (code);
    return "killed by signal " + juce::String (code) + (name != nullptr ? " (" + juce::String (name) + ")" : juce::String());
}

ChildProcessRunner::~ChildProcessRunner()
{
    kill();
}

juce::Result ChildProcessRunner::start (const juce::StringArray& arguments, Output output)
{
    if (isRunning())
        return juce::Result::fail ("a child process is already running");
    if (arguments.isEmpty() || arguments[0].isEmpty())
        return juce::Result::fail ("no program to start");

    lastExit.reset();
    captured.reset();

    std::vector<std::string> storage;
    for (const auto& argument : arguments)
        storage.push_back (argument.toStdString());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    int pipeEnds[2] = { -1, -1 };
    if (output == Output::capture && ::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return startFailure (arguments[0], errno);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen (&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::capture)
    {
        posix_spawn_file_actions_adddup2 (&setup.actions, pipeEnds[1], 1);
        posix_spawn_file_actions_adddup2 (&setup.actions, pipeEnds[1], 2);
    }
    else
    {
        posix_spawn_file_actions_addopen (&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2 (&setup.actions, 1, 2);
    }
    // Whatever the host has open (sockets, files, other plug-ins' pipes) stays out of the child.
    posix_spawn_file_actions_addclosefrom_np (&setup.actions, 3);

    // A host may block or ignore signals; the child starts with the defaults, so that a
    // crash inside it ends it as a crash.
    sigset_t noSignals, allSignals;
    sigemptyset (&noSignals);
    sigfillset (&allSignals);
    sigdelset (&allSignals, SIGKILL);
    sigdelset (&allSignals, SIGSTOP);
    posix_spawnattr_setsigmask (&setup.attributes, &noSignals);
    posix_spawnattr_setsigdefault (&setup.attributes, &allSignals);
    // A group of its own, led by the child: a kill then reaches whatever the child started.
    posix_spawnattr_setpgroup (&setup.attributes, 0);
    posix_spawnattr_setflags (&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t child = -1;
    // glibc's posix_spawn reports a failed exec as its result, so a missing or
    // non-executable program never looks like a child that exited.
    const int error = ::posix_spawn (&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);

    if (pipeEnds[1] >= 0)
        ::close (pipeEnds[1]);

    if (error != 0)
    {
        if (pipeEnds[0] >= 0)
            ::close (pipeEnds[0]);
        return startFailure (arguments[0], error);
    }

    pid = (int) child;
    if (pipeEnds[0] >= 0)
    {
        outputDescriptor = pipeEnds[0];
        ::fcntl (outputDescriptor, F_SETFL, ::fcntl (outputDescriptor, F_GETFL) | O_NONBLOCK);
    }
    exitDescriptor = (int) ::syscall (SYS_pidfd_open, child, 0);
    return juce::Result::ok();
}

std::optional<ChildProcessRunner::Exit> ChildProcessRunner::waitForExit (int milliseconds)
{
    if (! isRunning())
        return lastExit;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, milliseconds));
    for (;;)
    {
        if (reap (WNOHANG))
        {
            drainOutput();
            closeDescriptors();
            return lastExit;
        }

        const int remaining = millisecondsUntil (deadline);
        if (remaining <= 0)
            return std::nullopt;

        pollfd watched[2] {};
        nfds_t count = 0;
        if (exitDescriptor >= 0)
            watched[count++] = { exitDescriptor, POLLIN, 0 };
        if (outputDescriptor >= 0)
            watched[count++] = { outputDescriptor, POLLIN, 0 };

        ::poll (watched, count, exitDescriptor >= 0 ? remaining : juce::jmin (remaining, kPollSliceMs));
        drainOutput();
    }
}

void ChildProcessRunner::kill()
{
    if (isRunning())
    {
        // Through the pidfd the signal can only reach our child, never a process that took its
        // number after a host reaped it. While the child is not reaped, its number also names
        // its group, so the group is safe to kill too.
        const bool ours = exitDescriptor < 0
                          || ::syscall (SYS_pidfd_send_signal, exitDescriptor, SIGKILL, nullptr, 0) == 0;
        if (exitDescriptor < 0)
            ::kill ((pid_t) pid, SIGKILL);
        if (ours)
            ::killpg ((pid_t) pid, SIGKILL);
        reap (0);
        drainOutput();
    }
    closeDescriptors();
}

juce::String ChildProcessRunner::capturedOutput() const
{
    return juce::String::fromUTF8 (static_cast<const char*> (captured.getData()), (int) captured.getSize());
}

bool ChildProcessRunner::reap (int waitFlags)
{
    int status = 0;
    pid_t result = -1;
    do
        result = ::waitpid ((pid_t) pid, &status, waitFlags);
    while (result < 0 && errno == EINTR);

    if (result == 0)
        return false;

    if (result < 0)
        lastExit = Exit { Exit::How::unknown, 0 }; // reaped by someone else: the status is lost
    else if (WIFEXITED (status))
        lastExit = Exit { Exit::How::exited, WEXITSTATUS (status) };
    else if (WIFSIGNALED (status))
        lastExit = Exit { Exit::How::signalled, WTERMSIG (status) };
    else
        return false;

    pid = -1;
    return true;
}

void ChildProcessRunner::drainOutput()
{
    if (outputDescriptor < 0)
        return;

    char chunk[4096];
    for (;;)
    {
        const auto got = ::read (outputDescriptor, chunk, sizeof (chunk));
        if (got > 0)
        {
            const auto room = kCaptureLimit - juce::jmin (kCaptureLimit, captured.getSize());
            captured.append (chunk, juce::jmin ((size_t) got, room));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
        {
            // End of output: a child that closed its streams must not make the waits spin.
            ::close (outputDescriptor);
            outputDescriptor = -1;
        }
        // Would block: once the child ended, whatever comes later belongs to a grandchild.
        return;
    }
}

void ChildProcessRunner::closeDescriptors()
{
    if (outputDescriptor >= 0)
        ::close (outputDescriptor);
    if (exitDescriptor >= 0)
        ::close (exitDescriptor);
    outputDescriptor = exitDescriptor = -1;
}
} // namespace morlex
