#include "platform/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace morlex
{
namespace
{
struct ConnectedPair
{
    std::unique_ptr<LoopbackSocket> client, served;
};

/** A connection to the listener and the listener's end of it; either is null when it failed. */
ConnectedPair connectedPair (LoopbackSocket& listener)
{
    ConnectedPair pair;
    pair.client = LoopbackSocket::connectTo (listener.localPort(), 2000);
    if (pair.client == nullptr || listener.waitUntilReadable (2000) != LoopbackSocket::Wait::ready)
        return pair;
    bool listenerFailed = false;
    pair.served = listener.accept (listenerFailed);
    return pair;
}
} // namespace

TEST (LoopbackSocket, WritingToAConnectionThatWentNeverRaisesSigpipe)
{
    // The host's own disposition is what a plug-in meets: one write that raised SIGPIPE would
    // end the whole host.
    auto* previous = std::signal (SIGPIPE, SIG_DFL);
    const auto listener = LoopbackSocket::listenOn (0);
    ASSERT_NE (listener, nullptr);

    struct Row
    {
        const char* what;
        bool resetByPeer;
    };
    for (const auto& row : { Row { "reset by the peer, its error already read", true }, Row { "shut down here", false } })
    {
        SCOPED_TRACE (row.what);
        auto [client, served] = connectedPair (*listener);
        ASSERT_NE (client, nullptr);
        ASSERT_NE (served, nullptr);

        if (row.resetByPeer)
        {
            const linger reset { 1, 0 };
            ::setsockopt (client->handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof (reset));
            client.reset();
            ASSERT_EQ (served->waitUntilReadable (2000), LoopbackSocket::Wait::ready);
            char byte = 0;
            EXPECT_EQ (served->read (&byte, 1), LoopbackSocket::failed);
        }
        else
        {
            served->shutDown();
        }
        // Each of these writes fails with EPIPE, which raises SIGPIPE unless the write says not to.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (served->write ("answer", 6), LoopbackSocket::failed);
    }
    std::signal (SIGPIPE, previous);
}

TEST (LoopbackSocket, WritingEverythingEndsOnceItIsSentTheTimeRunsOutOrAStopIsAsked)
{
    const auto listener = LoopbackSocket::listenOn (0);
    ASSERT_NE (listener, nullptr);

    struct Row
    {
        const char* what;
        bool peerReads;
        bool stop;
        bool expected;
    };
    // More than the loopback's buffers hold, so that a peer that does not read makes it wait.
    const std::string bytes (64 << 20, 'x');
    for (const auto& row : { Row { "a peer that reads it all", true, false, true },
                             Row { "a peer that reads nothing", false, false, false },
                             Row { "a stop asked", true, true, false } })
    {
        SCOPED_TRACE (row.what);
        auto [client, served] = connectedPair (*listener);
        ASSERT_NE (client, nullptr);
        ASSERT_NE (served, nullptr);

        std::atomic<std::size_t> received { 0 };
        std::thread reader ([&]
        {
            char chunk[65536];
            while (row.peerReads && received.load() < bytes.size() && served->waitUntilReadable (5000) == LoopbackSocket::Wait::ready)
            {
                const int got = served->read (chunk, (int) sizeof (chunk));
                if (got <= 0 && got != LoopbackSocket::wouldBlock)
                    break;
                if (got > 0)
                    received += (std::size_t) got;
            }
        });
        const bool sent = client->writeAll (bytes.data(), bytes.size(), row.peerReads ? 20000 : 300, [&] { return row.stop; });
        EXPECT_EQ (sent, row.expected);
        client.reset();
        reader.join();
        if (row.expected)
        {
            EXPECT_EQ (received.load(), bytes.size());
        }
    }
}
} // namespace morlex
