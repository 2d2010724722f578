#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morlex
{
namespace
{
/** The attributes and file actions of one posix_spawn call, freed on every way out of it. */
struct SpawnSetup final
{
    SpawnSetup()
    {
        posix_spawn_file_actions_init (&actions);
        posix_spawnattr_init (&attributes);
    }

    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
    }

    /** Standard stream `stream` reads or writes `descriptor`, or /dev/null for -1. */
    void connect (int stream, int descriptor)
    {
        if (descriptor >= 0)
            posix_spawn_file_actions_adddup2 (&actions, descriptor, stream);
        else
            posix_spawn_file_actions_addopen (&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    /** The child keeps none of the caller's descriptors above standard error (a host's sockets,
        files, other plug-ins' pipes), starts with every signal at its default and none blocked
        (a host may block or ignore some; a crash in the child must end it as a crash), and
        leads a process group of its own, so that a kill reaches whatever it starts. */
    void startApart()
    {
        posix_spawn_file_actions_addclosefrom_np (&actions, 3);
        sigset_t noSignals, allSignals;
        sigemptyset (&noSignals);
        sigfillset (&allSignals);
        sigdelset (&allSignals, SIGKILL);
        sigdelset (&allSignals, SIGSTOP);
        posix_spawnattr_setsigmask (&attributes, &noSignals);
        posix_spawnattr_setsigdefault (&attributes, &allSignals);
        posix_spawnattr_setpgroup (&attributes, 0);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }

    SpawnSetup (const SpawnSetup&) = delete;
    SpawnSetup& operator= (const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};
} // namespace

std::string ChildProcess::Exit::describe (const std::string& statusTakenBy) const
{
    if (how == How::exited)
        return "exit code " + std::to_string (code);
    if (how == How::unknown)
        return "an end whose status " + statusTakenBy + " took";
    const char* name = ::strsignal (code);
    return "killed by signal " + std::to_string (code) + (name != nullptr ? " (" + std::string (name) + ")" : std::string());
}

ChildProcess::~ChildProcess()
{
    // One the system has not taken by now stays a zombie until this process ends; owners
    // that must not leave one kill and reap before.
    kill();
    reap();
    release();
}

ChildProcess::ChildProcess (ChildProcess&& other) noexcept
    : pid (other.pid), pidHandle (other.pidHandle), ended (other.ended)
{
    other.pid = other.pidHandle = -1;
    other.ended.reset();
}

ChildProcess& ChildProcess::operator= (ChildProcess&& other) noexcept
{
    if (this != &other)
    {
        kill();
        reap();
        release();
        pid = other.pid;
        pidHandle = other.pidHandle;
        ended = other.ended;
        other.pid = other.pidHandle = -1;
        other.ended.reset();
    }
    return *this;
}

int ChildProcess::start (const std::vector<std::string>& arguments, Streams streams)
{
    if (isRunning())
        return EBUSY;
    if (arguments.empty() || arguments[0].empty())
        return ENOENT;

    release();
    ended.reset();

    std::vector<std::string> storage (arguments);
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    SpawnSetup setup;
    setup.connect (0, streams.input);
    setup.connect (1, streams.output);
    setup.connect (2, streams.error);
    setup.startApart();

    pid_t child = -1;
    // glibc's posix_spawn reports a failed exec as its result, so a missing or
    // non-executable program never looks like a child that exited.
    const int error = ::posix_spawn (&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0)
        return error;

    pid = (int) child;
    pidHandle = (int) ::syscall (SYS_pidfd_open, child, 0);
    if (pidHandle >= 0)
        return 0;

    const int openError = errno;
    if (openError == ESRCH)
    {
        // Gone already, and taken by a host that reaps every child: it ran, its status is lost.
        pid = -1;
        ended = Exit { Exit::How::unknown, 0 };
        return 0;
    }
    // No handle (no descriptor free): a child that cannot be watched safely is not kept.
    ::kill (child, SIGKILL);
    reap (Reap::waiting);
    ended.reset();
    return openError;
}

std::optional<ChildProcess::Exit> ChildProcess::reap (Reap mode)
{
    if (! isRunning())
        return ended;

    int status = 0;
    pid_t result = -1;
    do
        result = ::waitpid ((pid_t) pid, &status, mode == Reap::waiting ? 0 : WNOHANG);
    while (result < 0 && errno == EINTR);

    if (result == 0)
        return std::nullopt;
    if (result < 0)
        ended = Exit { Exit::How::unknown, 0 }; // reaped by someone else: the status is lost
    else if (WIFEXITED (status))
        ended = Exit { Exit::How::exited, WEXITSTATUS (status) };
    else if (WIFSIGNALED (status))
        ended = Exit { Exit::How::signalled, WTERMSIG (status) };
    else
        return std::nullopt;

    pid = -1;
    release();
    return ended;
}

void ChildProcess::kill() noexcept
{
    if (! isRunning())
        return;
    // Through the pidfd the signal can only reach our child, never a process that took its
    // number after a host reaped it. While the child is not reaped, its number also names its
    // group, so the group is safe to kill too.
    if (::syscall (SYS_pidfd_send_signal, pidHandle, SIGKILL, nullptr, 0) == 0)
        ::killpg ((pid_t) pid, SIGKILL);
}

void ChildProcess::release() noexcept
{
    if (pidHandle >= 0)
        ::close (pidHandle);
    pidHandle = -1;
}
} // namespace morlex
