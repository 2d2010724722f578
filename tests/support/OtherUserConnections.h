#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morlex::test
{
/**
    Loopback connections made by another user: a child process that gives up root for
    nobody (65534) and keeps a number of connections to a port open, each closed after a hold
    time and opened again at once, as a local user who wants to keep others out would. It
    never sends a byte. Where this process cannot change user (it is not root), the child
    says so and started() is false.

    The child only makes system calls: it is forked from a process with threads.
*/
class OtherUserConnections final
{
public:
    static constexpr unsigned otherUser = 65534;

    struct Plan
    {
        int port = 0;
        int connections = 8;
        int holdMs = 2000;
        int runMs = 6000;
        /** A connection the other side ends within this time counts as closed at once. */
        int closedWithinMs = 1000;
    };

    struct Tally
    {
        int opened = 0;
        int closedAtOnce = 0;
    };

    explicit OtherUserConnections (Plan plan)
    {
        int ends[2];
        if (::pipe2 (ends, O_CLOEXEC) != 0)
            return;
        child = ::fork();
        if (child == 0)
            runChild (plan, ends[1]);
        ::close (ends[1]);
        if (child < 0)
        {
            ::close (ends[0]);
            return;
        }
        fromChild = ends[0];
        const auto said = readFromChild (1, 5000);
        running = said == "y";
    }

    ~OtherUserConnections()
    {
        if (child > 0)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, nullptr, 0);
        }
        if (fromChild >= 0)
            ::close (fromChild);
    }

    /** True once the child runs as the other user with its connections. */
    bool started() const noexcept { return running; }

    /** Waits for the child's end and reads what it counted; nullopt when it does not end in time. */
    std::optional<Tally> finish (int timeoutMs)
    {
        if (! running)
            return std::nullopt;
        const auto text = readFromChild (64, timeoutMs);
        Tally tally;
        if (std::sscanf (text.c_str(), "%d %d", &tally.opened, &tally.closedAtOnce) != 2)
            return std::nullopt;
        ::waitpid (child, nullptr, 0);
        child = -1;
        return tally;
    }

private:
    static long long nowMs() noexcept
    {
        timespec now {};
        ::clock_gettime (CLOCK_MONOTONIC, &now);
        return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    [[noreturn]] static void runChild (const Plan& plan, int toParent)
    {
        // None of the parent's descriptors (its servers' sockets among them) stays open here.
        ::close_range (3, (unsigned) toParent - 1, 0);
        ::close_range ((unsigned) toParent + 1, ~0u, 0);
        if (::setgroups (0, nullptr) != 0 || ::setgid (otherUser) != 0 || ::setuid (otherUser) != 0 || ::geteuid() != otherUser)
        {
            (void) ! ::write (toParent, "n", 1);
            ::_exit (0);
        }
        (void) ! ::write (toParent, "y", 1);

        constexpr int most = 64;
        const int count = plan.connections < most ? plan.connections : most;
        int fds[most];
        long long openedAt[most] {};
        bool ended[most] {};
        for (int i = 0; i < count; ++i)
            fds[i] = -1;
        int opened = 0, closedAtOnce = 0;
        const auto until = nowMs() + plan.runMs;

        while (nowMs() < until)
        {
            for (int i = 0; i < count; ++i)
            {
                if (fds[i] >= 0 && nowMs() - openedAt[i] >= plan.holdMs)
                {
                    ::close (fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] >= 0)
                    continue;
                fds[i] = ::socket (AF_INET, SOCK_STREAM, 0);
                sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_port = htons ((uint16_t) plan.port);
                address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
                if (fds[i] >= 0 && ::connect (fds[i], reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
                {
                    ::close (fds[i]);
                    fds[i] = -1;
                    continue;
                }
                openedAt[i] = nowMs();
                ended[i] = false;
                ++opened;
            }

            pollfd entries[most];
            for (int i = 0; i < count; ++i)
                entries[i] = { fds[i] >= 0 && ! ended[i] ? fds[i] : -1, POLLIN, 0 };
            if (::poll (entries, (nfds_t) count, 10) <= 0)
                continue;
            for (int i = 0; i < count; ++i)
            {
                if (entries[i].fd < 0 || entries[i].revents == 0)
                    continue;
                char chunk[256];
                const auto got = ::recv (fds[i], chunk, sizeof (chunk), MSG_DONTWAIT);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR)))
                    continue;
                ended[i] = true;
                if (nowMs() - openedAt[i] <= plan.closedWithinMs)
                    ++closedAtOnce;
            }
        }

        char text[64];
        const int length = std::snprintf (text, sizeof (text), "%d %d\n", opened, closedAtOnce);
        (void) ! ::write (toParent, text, (size_t) length);
        ::_exit (0);
    }

    /** Up to the given number of bytes, or fewer once the child ends its side. */
    std::string readFromChild (size_t most, int timeoutMs) const
    {
        std::string text;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (text.size() < most)
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (now >= deadline)
                break;
            pollfd entry { fromChild, POLLIN, 0 };
            if (::poll (&entry, 1, (int) (deadline - now)) <= 0)
                continue;
            char chunk[64];
            const auto got = ::read (fromChild, chunk, std::min (sizeof (chunk), most - text.size()));
            if (got <= 0)
                break;
            text.append (chunk, (size_t) got);
        }
        return text;
    }

    pid_t child = -1;
    int fromChild = -1;
    bool running = false;

    JUCE_DECLARE_NON_COPYABLE (OtherUserConnections)
};
} // namespace morlex::test
