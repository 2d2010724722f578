#include "surfaces/webview/HelperProcesses.h"

#include "platform/ChildProcess.h"
#include "platform/Deadline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morlex
{
namespace
{
using Clock = std::chrono::steady_clock;

// At the last owner's end: how long the system gets to take the killed helpers.
constexpr auto closingLimit = std::chrono::milliseconds (1000);
// A helper that closed its socket but lives on is given this long before it is killed.
constexpr auto silentGrace = std::chrono::milliseconds (1000);
// How the page words an end whose status a host that reaps every child took.
const std::string statusTaker = "the host";
} // namespace

struct HelperProcesses::Child
{
    Id id = 0;
    ChildProcess process;
    bool ended = false; // reaped, and its end told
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
        if (child.channel >= 0)
            ::close (child.channel);
    children.clear();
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

    std::vector<std::string> argv { program };
    argv.insert (argv.end(), arguments.begin(), arguments.end());

    Child child;
    // The socket is the helper's standard input and output; standard error too, so that the
    // system loader's complaint about a missing library reaches the plug-in.
    const int failure = child.process.start (argv, { ends[1], ends[1], ends[1] });
    ::close (ends[1]);
    if (failure != 0)
    {
        ::close (ends[0]);
        error = program + " cannot start: " + std::strerror (failure);
        return 0;
    }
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
        if (child.id == id && child.process.isRunning())
            return child.process.processId();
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
    if (child.killed || ! child.process.isRunning())
        return;
    child.killed = true;
    child.killAt.reset();
    // The helper leads a group of its own, which holds WebKit's processes.
    child.process.kill();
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

bool HelperProcesses::reap (Child& child)
{
    const auto exit = child.process.reap();
    if (! exit.has_value())
        return false;
    readFrom (child); // what it wrote before it ended comes before its end
    if (child.listener)
        child.listener ({ Event::Type::ended, exit->describe (statusTaker) });
    child.ended = true;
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
            if (! it->ended)
            {
                ++it;
                continue;
            }
            if (it->channel >= 0)
                ::close (it->channel);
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
        std::vector<pollfd> watched { { wakeHandle, POLLIN, 0 } };
        std::vector<std::pair<Id, bool>> owners { { 0, false } }; // (helper, is its pidfd)
        bool endedAtStart = false;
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
            if (child.process.exitHandle() >= 0)
            {
                watched.push_back ({ child.process.exitHandle(), POLLIN, 0 });
                owners.emplace_back (child.id, true);
            }
            else
            {
                // Gone before it could be watched: its end is told at once.
                endedAtStart = endedAtStart || reap (child);
            }
        }
        if (endedAtStart)
            continue;

        const int timeout = nextKill.has_value() ? millisecondsUntil (*nextKill, now) : -1;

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
            if (child == children.end() || child->ended)
                continue;
            if (isPidHandle)
                reap (*child);
            else
                readFrom (*child);
        }
    }
}
} // namespace morlex
