#pragma once

#include "support/HostedPlugins.h"

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <cerrno>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace morlex::test
{
/**
    A hub client of the tests' own, written against the wire protocol alone: plain POSIX
    sockets to 127.0.0.1, one JSON request per line, one reply line each. Every wait is
    bounded.
*/
class HubClient final
{
public:
    explicit HubClient (int port, juce::String hubToken = {}) : token (std::move (hubToken))
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (fd >= 0 && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
        {
            ::close (fd);
            fd = -1;
        }
    }

    ~HubClient()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool connected() const noexcept { return fd >= 0; }

    bool sendRaw (const std::string& bytes)
    {
        size_t sent = 0;
        while (fd >= 0 && sent < bytes.size())
        {
            const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += (size_t) n;
        }
        return fd >= 0;
    }

    bool sendLine (const juce::String& line) { return sendRaw (line.toStdString() + "\n"); }

    /** The next reply line; nullopt when the hub closed first or nothing came in time. */
    std::optional<juce::String> readLine (int timeoutMs = 10000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            if (const auto end = pending.find ('\n'); end != std::string::npos)
            {
                auto line = juce::String::fromUTF8 (pending.data(), (int) end);
                pending.erase (0, end + 1);
                return line;
            }
            const auto now = juce::Time::getMillisecondCounter();
            if (fd < 0 || now >= deadline)
                return std::nullopt;
            pollfd entry { fd, POLLIN, 0 };
            if (::poll (&entry, 1, (int) (deadline - now)) <= 0)
                continue;
            char chunk[4096];
            const auto got = ::recv (fd, chunk, sizeof (chunk), 0);
            if (got <= 0)
            {
                closedByHub = true;
                return std::nullopt;
            }
            pending.append (chunk, (size_t) got);
        }
    }

    /** True when the hub ends the connection within the time, without another line. */
    bool closesWithoutReply (int timeoutMs = 10000)
    {
        const auto line = readLine (timeoutMs);
        return ! line.has_value() && closedByHub;
    }

    /** One request object with the token (unless the caller gave one) and its parsed reply. */
    juce::var request (const juce::String& tool, const juce::var& args = {}, const juce::String& instance = {},
                       int timeoutMs = 10000)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", ++nextId);
        object->setProperty ("token", token);
        object->setProperty ("tool", tool);
        if (instance.isNotEmpty())
            object->setProperty ("instance", instance);
        if (! args.isVoid())
            object->setProperty ("args", args);
        if (! sendLine (juce::JSON::toString (juce::var (object), true)))
            return {};
        const auto line = readLine (timeoutMs);
        return line.has_value() ? juce::JSON::parse (*line) : juce::var();
    }

    /** Ends the client's sending; it can still read. */
    void halfClose() { ::shutdown (fd, SHUT_WR); }

    /** Drops the connection with a reset, as a client that crashed does. */
    void abort()
    {
        linger hard { 1, 0 };
        ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &hard, sizeof (hard));
        ::close (fd);
        fd = -1;
    }

private:
    int fd = -1;
    juce::String token;
    std::string pending;
    bool closedByHub = false;
    int nextId = 0;

    JUCE_DECLARE_NON_COPYABLE (HubClient)
};

/** Runs work on a thread of its own while this (the message) thread serves the hub's jobs. */
template <typename Work>
auto whilePumping (Work&& work, int timeoutMs = 20000)
{
    auto future = std::async (std::launch::async, std::forward<Work> (work));
    pumpUntil ([&] { return future.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }, timeoutMs);
    return future.get();
}

/** The port and token of a discovery file. */
struct Discovery
{
    int port = 0;
    juce::String token;
    juce::var document;

    static Discovery read (const juce::File& file)
    {
        Discovery found;
        found.document = juce::JSON::parse (file.loadFileAsString());
        found.port = (int) found.document.getProperty ("port", 0);
        found.token = found.document.getProperty ("token", juce::var()).toString();
        return found;
    }
};
} // namespace morlex::test
