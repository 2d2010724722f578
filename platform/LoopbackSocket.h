#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace morlex
{
/**
    A TCP socket on the loopback address 127.0.0.1, for the local servers of the plug-in and
    their clients. The descriptor is close-on-exec and non-blocking, so that child processes
    (the scanner, a browser helper) never inherit it and no call waits longer than asked;
    writes never raise SIGPIPE.

    One thread uses a socket at a time, except shutDown, which any thread may call to wake the
    user and end the connection; the descriptor itself is closed only by the destructor, so it
    is never reused under a thread that still holds it.
*/
class LoopbackSocket final
{
public:
    enum class Wait
    {
        ready,
        timedOut,
        failed
    };

    /** What read and write answer besides a byte count. */
    static constexpr int wouldBlock = -2;
    static constexpr int failed = -1;

    explicit LoopbackSocket (int descriptor) noexcept;
    ~LoopbackSocket();

    /** A listener bound to 127.0.0.1:port (0: one the system picks) that queues up to backlog
        connections not yet taken; null when the port cannot be bound. */
    static std::unique_ptr<LoopbackSocket> listenOn (int port, int backlog = 16);

    /** A connection to 127.0.0.1:port; null when it is refused or not made within timeoutMs. */
    static std::unique_ptr<LoopbackSocket> connectTo (int port, int timeoutMs);

    /** The next waiting connection of a listener; null when none could be taken, with
        listenerFailed set when the listener itself no longer works (rather than, say, a
        connection that was given up before it was taken, or no descriptor free for now). */
    std::unique_ptr<LoopbackSocket> accept (bool& listenerFailed);

    Wait waitUntilReadable (int timeoutMs);
    Wait waitUntilWritable (int timeoutMs);

    /** Bytes read; 0 when the peer will send no more; failed or wouldBlock. */
    int read (void* buffer, int size);

    /** Bytes written; failed or wouldBlock. */
    int write (const void* data, int size);

    /** Writes all the bytes, waiting while the peer's buffer is full, but never past timeoutMs;
        false when the connection failed or was shut down, the time ran out, or stopRequested
        (asked at least once a second while it waits) answered true. */
    bool writeAll (const void* data, std::size_t size, int timeoutMs, const std::function<bool()>& stopRequested = {});

    /** Ends both directions and wakes a thread waiting on the socket. Any thread. */
    void shutDown() noexcept;

    /** Ends only this side's sending: the peer reads the end of the stream. */
    void shutDownSending() noexcept;

    /** False after shutDown or a failed read or write. Any thread. */
    bool isConnected() const noexcept { return connected.load(); }

    /** True when the connection failed or was reset; a peer that only ended its sending
        (its last request sent, still reading the answer) is not gone. Takes no bytes. */
    bool isPeerGone() const noexcept;

    /** The local port; 0 when unknown. */
    int localPort() const noexcept;

    int handle() const noexcept { return fd; }

private:
    const int fd;
    std::atomic<bool> connected { true };

    JUCE_DECLARE_NON_COPYABLE (LoopbackSocket)
};
} // namespace morlex
