#include "surfaces/webview/HelperProcesses.h"

#include "platform/SpawnSetup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morlex
{
namespace
{
using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) a helper's end is looked for this often.
constexpr int reapSliceMs = 100;
// At the last owner's end: how long the system gets to take the killed helpers.
constexpr auto closingLimit = std::chrono::milliseconds (1000);
// A helper that closed its socket but lives on is given this long before it is killed.
constexpr auto silentGrace = std::chrono::milliseconds (1000);

std::string describe (int status)
{
    if (WIFEXITED (status))
        return "exit code " + std::to_string (WEXITSTATUS (status));
    if (WIFSIGNALED (status))
    {
        const char* name = ::strsignal (WTERMSIG (status));
        return "killed by signal " + std::to_string (WTERMSIG (status)) + (name != nullptr ? " (" + std::string (name) + ")" : "");
    }
    return "an unknown end";
}

int millisecondsUntil (Clock::time_point when, Clock::time_point now)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (when - now).count() + 1;
    return (int) std::clamp<long long> (left, 1, 1 << 30);
}
} // namespace

struct HelperProcesses::Child
{
    Id id = 0;
    pid_t pid = -1;
    int pidHandle = -1; // a pidfd: readable once the helper has ended
    int channel = -1;   // our end of the helper's socket
    WebViewProtocol::LineReader reader;
    Listener listener;
    std::optional<Clock::time_point> killAt;
    bool killed = false;
};

HelperProcesses& HelperProcesses::instance()
{
    // Goes with the module or the process, after every window; it outlives the framework.
    static HelperProcesses processes;
    return processes;
}

HelperProcesses::HelperProcesses() : wakeHandle (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HelperProcesses::~HelperProcesses()
{
    std::thread ending;
    {
        const std::lock_guard<std::mutex> hold (lock);
        closing = true;
        closingDeadline = Clock::now() + closingLimit;
        for (auto& child : children)
        {
            child.listener = nullptr;
            kill (child);
        }
        ending = std::move (watcher);
    }
    wake();
    if (ending.joinable())
        ending.join();
    // Whatever the system did not take in time stays a zombie until the process ends.
    for (auto& child : children)
    {
        if (child.channel >= 0)
            ::close (child.channel);
        if (child.pidHandle >= 0)
            ::close (child.pidHandle);
    }
    if (wakeHandle >= 0)
        ::close (wakeHandle);
}

HelperProcesses::Id HelperProcesses::start (const std::string& program, const std::vector<std::string>& arguments,
                                            Listener listener, std::string& error)
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        if (closing)
        {
            error = "the plug-in is shutting down";
            return 0;
        }
    }
    if (program.empty() || ::access (program.c_str(), X_OK) != 0)
    {
        error = program + " cannot start: " + std::strerror (program.empty() ? ENOENT : errno);
        return 0;
    }

    int ends[2] = { -1, -1 };
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    {
        error = std::string ("no socket for the helper: ") + std::strerror (errno);
        return 0;
    }

    std::vector<std::string> storage { program };
    storage.insert (storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    SpawnSetup setup;
    // The socket is the helper's standard input and output; standard error too, so that the
    // system loader's complaint about a missing library reaches the plug-in.
    for (int stream = 0; stream < 3; ++stream)
        posix_spawn_file_actions_adddup2 (&setup.actions, ends[1], stream);
    // Whatever the host has open (its sockets, the hub's, other plug-ins' pipes) stays out of the helper.
    posix_spawn_file_actions_addclosefrom_np (&setup.actions, 3);
    sigset_t noSignals, allSignals;
    sigemptyset (&noSignals);
    sigfillset (&allSignals);
    sigdelset (&allSignals, SIGKILL);
    sigdelset (&allSignals, SIGSTOP);
    posix_spawnattr_setsigmask (&setup.attributes, &noSignals);
    posix_spawnattr_setsigdefault (&setup.attributes, &allSignals);
    posix_spawnattr_setpgroup (&setup.attributes, 0);
    posix_spawnattr_setflags (&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int failure = ::posix_spawn (&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    ::close (ends[1]);
    if (failure != 0)
    {
        ::close (ends[0]);
        error = program + " cannot start: " + std::strerror (failure);
        return 0;
    }

    Child child;
    child.pid = pid;
    child.pidHandle = (int) ::syscall (SYS_pidfd_open, pid, 0);
    child.channel = ends[0];
    child.listener = std::move (listener);

    Id id = 0;
    std::thread finished;
    {
        const std::lock_guard<std::mutex> hold (lock);
        id = child.id = ++lastId;
        children.push_back (std::move (child));
        if (! watching && ! closing)
        {
            // A watcher that found nothing left has ended, or is about to return.
            finished = std::move (watcher);
            watching = true;
            watcher = std::thread ([this] { watch(); });
        }
    }
    if (finished.joinable())
        finished.join();
    wake();
    return id;
}

bool HelperProcesses::send (Id id, const std::string& bytes)
{
    const std::lock_guard<std::mutex> hold (lock);
    const auto child = std::find_if (children.begin(), children.end(), [id] (const Child& c) { return c.id == id; });
    if (child == children.end() || child->channel < 0)
        return false;
    const char* data = bytes.data();
    auto left = bytes.size();
    while (left > 0)
    {
        // A socket: no SIGPIPE when the helper has gone, and never a wait when it is full.
        const auto sent = ::send (child->channel, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        left -= (std::size_t) sent;
    }
    return true;
}

void HelperProcesses::stop (Id id, std::chrono::milliseconds grace)
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        const auto child = std::find_if (children.begin(), children.end(), [id] (const Child& c) { return c.id == id; });
        if (child == children.end())
            return;
        child->listener = nullptr;
        const auto at = Clock::now() + grace;
        child->killAt = child->killAt.has_value() ? std::min (*child->killAt, at) : at;
    }
    wake();
}

int HelperProcesses::processId (Id id) const
{
    const std::lock_guard<std::mutex> hold (lock);
    for (const auto& child : children)
        if (child.id == id)
            return (int) child.pid;
    return 0;
}

std::size_t HelperProcesses::count() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return children.size();
}

void HelperProcesses::wake()
{
    const std::uint64_t one = 1;
    // An eventfd: the write never blocks (it is non-blocking) and cannot raise SIGPIPE.
    [[maybe_unused]] const auto written = ::write (wakeHandle, &one, sizeof (one));
}

void HelperProcesses::kill (Child& child)
{
    if (child.killed || child.pid <= 0)
        return;
    child.killed = true;
    child.killAt.reset();
    // Through the pidfd the signal reaches only our helper. While it is not reaped its number
    // also names its group (it leads one of its own), which holds WebKit's processes.
    const bool ours = child.pidHandle < 0 || ::syscall (SYS_pidfd_send_signal, child.pidHandle, SIGKILL, nullptr, 0) == 0;
    if (child.pidHandle < 0)
        ::kill (child.pid, SIGKILL);
    if (ours)
        ::killpg (child.pid, SIGKILL);
}

void HelperProcesses::readFrom (Child& child)
{
    char chunk[4096];
    while (child.channel >= 0)
    {
        const auto got = ::recv (child.channel, chunk, sizeof (chunk), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0)
        {
            // The helper closed its end: it ends now, or is made to.
            ::close (child.channel);
            child.channel = -1;
            if (! child.killed)
            {
                const auto at = Clock::now() + silentGrace;
                child.killAt = child.killAt.has_value() ? std::min (*child.killAt, at) : at;
            }
            return;
        }
        child.reader.feed (chunk, (std::size_t) got);
        while (auto line = child.reader.next())
            if (child.listener)
                child.listener ({ Event::Type::line, std::move (*line) });
    }
}

bool HelperProcesses::reap (Child& child, bool block)
{
    int status = 0;
    pid_t result = -1;
    do
        result = ::waitpid (child.pid, &status, block ? 0 : WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result == 0)
        return false;
    // ECHILD: a host that reaps every child took the status; the helper has ended all the same.
    const auto how = result < 0 ? std::string ("an end whose status the host took") : describe (status);
    readFrom (child); // what it wrote before it ended comes before its end
    if (child.listener)
        child.listener ({ Event::Type::ended, how });
    child.pid = -1;
    return true;
}

void HelperProcesses::watch()
{
    std::unique_lock<std::mutex> hold (lock);
    for (;;)
    {
        // Reaped helpers leave the list; with none left the watcher ends, to be started anew.
        for (auto it = children.begin(); it != children.end();)
        {
            if (it->pid > 0)
            {
                ++it;
                continue;
            }
            if (it->channel >= 0)
                ::close (it->channel);
            if (it->pidHandle >= 0)
                ::close (it->pidHandle);
            it = children.erase (it);
        }
        const auto now = Clock::now();
        const auto limit = closingDeadline;
        if (children.empty() || (limit.has_value() && now >= *limit))
        {
            watching = false;
            return;
        }

        std::optional<Clock::time_point> nextKill = limit;
        bool slices = false;
        std::vector<pollfd> watched { { wakeHandle, POLLIN, 0 } };
        std::vector<std::pair<Id, bool>> owners { { 0, false } }; // (helper, is its pidfd)
        for (auto& child : children)
        {
            if (child.killAt.has_value() && *child.killAt <= now)
                kill (child);
            if (child.killAt.has_value())
                nextKill = nextKill.has_value() ? std::min (*nextKill, *child.killAt) : *child.killAt;
            if (child.channel >= 0)
            {
                watched.push_back ({ child.channel, POLLIN, 0 });
                owners.emplace_back (child.id, false);
            }
            if (child.pidHandle >= 0)
            {
                watched.push_back ({ child.pidHandle, POLLIN, 0 });
                owners.emplace_back (child.id, true);
            }
            else if (child.killed)
            {
                // Killed, without a pidfd: the system takes it at once, so this wait is short.
                reap (child, true);
            }
            else
            {
                slices = true;
            }
        }

        int timeout = nextKill.has_value() ? millisecondsUntil (*nextKill, now) : -1;
        if (slices)
            timeout = timeout < 0 ? reapSliceMs : std::min (timeout, reapSliceMs);

        hold.unlock();
        ::poll (watched.data(), (nfds_t) watched.size(), timeout);
        hold.lock();

        std::uint64_t count = 0;
        while (::read (wakeHandle, &count, sizeof (count)) > 0)
        {
        }
        for (std::size_t i = 1; i < watched.size(); ++i)
        {
            if (watched[i].revents == 0)
                continue;
            const auto [id, isPidHandle] = owners[i];
            const auto child = std::find_if (children.begin(), children.end(), [id = id] (const Child& c) { return c.id == id; });
            if (child == children.end() || child->pid <= 0)
                continue;
            if (isPidHandle)
                reap (*child, false);
            else
                readFrom (*child);
        }
        for (auto& child : children)
            if (child.pid > 0 && child.pidHandle < 0 && ! child.killed)
                reap (child, false);
    }
}
} // namespace morlex
