#include "platform/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/socket.h>

namespace morlex
{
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
        auto client = LoopbackSocket::connectTo (listener->localPort(), 2000);
        ASSERT_NE (client, nullptr);
        ASSERT_EQ (listener->waitUntilReadable (2000), LoopbackSocket::Wait::ready);
        bool listenerFailed = false;
        auto served = listener->accept (listenerFailed);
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
} // namespace morlex
