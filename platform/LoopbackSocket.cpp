/*
 * Carries byte streams between local processes over TCP on 127.0.0.1. A server calls listenOn,
 * then accept for each client, while a client calls connectTo; all of them hand back a
 * LoopbackSocket that owns its descriptor. As reads and writes answer wouldBlock instead of
 * waiting, callers pair them with the wait methods, and writeAll runs that loop itself. The
 * connected flag ties the threads together: shutDown and failed transfers clear it, and accept,
 * writeAll and isPeerGone consult it.
 */
#include "platform/LoopbackSocket.h"

#include "platform/Deadline.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morlex
{
namespace
{
sockaddr_in loopbackAddress (int port) noexcept
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    return address;
}

LoopbackSocket::Wait waitFor (int fd, short events, int timeoutMs) noexcept
{
    pollfd entry { fd, events, 0 };
    // Fixed once before the loop, so a signal does not restart the wait: interrupted 30 ms into
    // 100, poll goes on with about 70.
    const auto deadline = deadlineAfter (timeoutMs);

    for (;;)
    {
        const int result = ::poll (&entry, 1, millisecondsUntil (deadline));

        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return LoopbackSocket::Wait::failed;
        if (result == 0)
            return LoopbackSocket::Wait::timedOut;
        // A closed or failed socket is "ready" too: the next read or write tells what happened.
        if ((entry.revents & POLLNVAL) != 0)
            return LoopbackSocket::Wait::failed;
        return LoopbackSocket::Wait::ready;
    }
}
} // namespace

// Takes over the descriptor but sets no flags on it: read answers wouldBlock only if the
// descriptor is already non-blocking.
LoopbackSocket::LoopbackSocket (int descriptor) noexcept : fd (descriptor) {}

LoopbackSocket::~LoopbackSocket()
{
    if (fd >= 0)
        ::close (fd);
}

std::unique_ptr<LoopbackSocket> LoopbackSocket::listenOn (int port, int backlog)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;

    // A port of a stopped listener may still hold connections in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse));

    const auto address = loopbackAddress (port);
    // No object owns the descriptor yet, so a failure here has to close it by hand.
    if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (fd, backlog) != 0)
    {
        ::close (fd);
        return nullptr;
    }
    return std::make_unique<LoopbackSocket> (fd);
}

std::unique_ptr<LoopbackSocket> LoopbackSocket::connectTo (int port, int timeoutMs)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;

    // Owned from here on, so every early return below closes the descriptor.
    auto socket = std::make_unique<LoopbackSocket> (fd);
    const auto address = loopbackAddress (port);
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
        return socket;
    if (errno != EINPROGRESS || waitFor (fd, POLLOUT, timeoutMs) != Wait::ready)
        return nullptr;

    // Writable only means that the attempt has ended. A refused connection also polls as ready,
    // and SO_ERROR then holds ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof (error);
    if (::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return nullptr;
    return socket;
}

std::unique_ptr<LoopbackSocket> LoopbackSocket::accept (bool& listenerFailed)
{
    listenerFailed = false;
    for (;;)
    {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both
        // flags are asked for again.
        const int client = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0)
        {
            // Replies are single lines: send them at once rather than wait for more.
            const int on = 1;
            ::setsockopt (client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
            return std::make_unique<LoopbackSocket> (client);
        }
        if (errno == EINTR)
            continue;
        const bool transient = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EMFILE
                               || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == EPROTO
                               || errno == EPERM;
        // Once shutDown has cleared the flag, even a passing error such as EAGAIN counts as final,
        // so a loop around accept can end.
        listenerFailed = ! transient || ! connected.load();
        return nullptr;
    }
}

LoopbackSocket::Wait LoopbackSocket::waitUntilReadable (int timeoutMs)
{
    return waitFor (fd, POLLIN, timeoutMs);
}

LoopbackSocket::Wait LoopbackSocket::waitUntilWritable (int timeoutMs)
{
    return waitFor (fd, POLLOUT, timeoutMs);
}

int LoopbackSocket::read (void* buffer, int size)
{
    for (;;)
    {
        const auto got = ::recv (fd, buffer, (size_t) juce::jmax (0, size), 0);
        if (got >= 0)
            return (int) got;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return wouldBlock;
        // Only an error clears the flag. The end of the stream, a result of 0, leaves isConnected
        // true, so callers must check for it themselves.
        connected.store (false);
        return failed;
    }
}

int LoopbackSocket::write (const void* data, int size)
{
    for (;;)
    {
        // May take fewer bytes than offered; the caller moves on by the result. A negative size
        // becomes 0 rather than a huge size_t.
        const auto sent = ::send (fd, data, (size_t) juce::jmax (0, size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return (int) sent;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return wouldBlock;
        connected.store (false);
        return failed;
    }
}

// False can come after part of the data has gone out, and the count sent is not reported, so the
// caller cannot resume the message.
bool LoopbackSocket::writeAll (const void* data, std::size_t size, int timeoutMs, const std::function<bool()>& stopRequested)
{
    // A stop is looked at between waits this long, so that it ends the send within a second.
    constexpr int waitSliceMs = 1000;
    // Keeps each length within the int that write takes: 2.5 MiB needs at least three writes.
    constexpr std::size_t chunkLimit = 1 << 20;

    const auto deadline = deadlineAfter (timeoutMs);
    const auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        if (! isConnected() || (stopRequested && stopRequested()))
            return false;
        const int sent = write (bytes, (int) juce::jmin (size, chunkLimit));
        if (sent == failed)
            return false;
        if (sent > 0)
        {
            bytes += sent;
            size -= (std::size_t) sent;
            continue;
        }
        const int left = millisecondsUntil (deadline);
        // A slice that times out is no failure; the loop goes round and asks stopRequested again.
        // With 2500 ms left and a full buffer, the waits are about 1000, 1000 and 500 ms, then
        // left is 0.
        if (left == 0 || waitUntilWritable (juce::jmin (left, waitSliceMs)) == Wait::failed)
            return false;
    }
    return true;
}

void LoopbackSocket::shutDown() noexcept
{
    // Cleared before the shutdown wakes anyone, so a writeAll roused from its wait already finds
    // isConnected false.
    connected.store (false);
    ::shutdown (fd, SHUT_RDWR);
}

void LoopbackSocket::shutDownSending() noexcept
{
    ::shutdown (fd, SHUT_WR);
}

bool LoopbackSocket::isPeerGone() const noexcept
{
    if (! connected.load())
        return true;

    pollfd entry { fd, POLLIN, 0 };
    // An interrupted poll says nothing about the peer, which then counts as still there.
    if (::poll (&entry, 1, 0) < 0)
        return errno != EINTR;
    // Linux reports POLLHUP for TCP once both directions are shut; a peer that only ended its
    // sending shows up as POLLIN below.
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        return true;
    if ((entry.revents & POLLIN) == 0)
        return false;

    // Readable: either bytes, the end of the peer's sending (it may still read), or a reset.
    char byte = 0;
    const auto got = ::recv (fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0)
        return false;
    return ! (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

int LoopbackSocket::localPort() const noexcept
{
    sockaddr_in address {};
    socklen_t length = sizeof (address);
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return 0;
    return ntohs (address.sin_port);
}
} // namespace morlex
