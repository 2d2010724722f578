/*
 * Checks that LoopbackPeer::owner names the user at the far end of a loopback connection, through
 * each way of looking it up. Connections are made to a listener in this process, once from the
 * process itself and once from another user's. Where there is no connected TCP peer to name, the
 * answer must be an empty optional and not some user.
 */
#include "platform/LoopbackPeer.h"
#include "platform/LoopbackSocket.h"
#include "support/OtherUserConnections.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace morlex
{
namespace
{
struct TableRow
{
    const char* name;
    LoopbackPeer::Table table;
};
// The two named tables are asked separately because "any" would hide one that fails behind one
// that answers.
const TableRow tables[] = {
    { "whichever answers", LoopbackPeer::Table::any },
    { "the socket diagnostics", LoopbackPeer::Table::socketDiagnostics },
    { "/proc/net/tcp", LoopbackPeer::Table::procNetTcp },
};

// Waits up to five seconds for a connection and takes it. Null means that none came or that
// accepting failed, so callers must check before they use the handle.
std::unique_ptr<LoopbackSocket> acceptOne (LoopbackSocket& listener)
{
    if (listener.waitUntilReadable (5000) != LoopbackSocket::Wait::ready)
        return nullptr;
    bool listenerFailed = false;
    return listener.accept (listenerFailed);
}
} // namespace

TEST (LoopbackPeer, TheOtherEndOfAConnectionBelongsToTheUserWhoseProcessMadeIt)
{
    // Port 0 lets the system pick a free port, which localPort then reports to the client.
    const auto listener = LoopbackSocket::listenOn (0);
    ASSERT_NE (listener, nullptr);

    for (const auto& row : tables)
    {
        SCOPED_TRACE (row.name);
        auto client = LoopbackSocket::connectTo (listener->localPort(), 2000);
        ASSERT_NE (client, nullptr);
        const auto served = acceptOne (*listener);
        ASSERT_NE (served, nullptr);
        // Both ends are asked, as each has the other for its peer. This process holds both, so the
        // answer is the same user.
        EXPECT_EQ (LoopbackPeer::owner (served->handle(), row.table), LoopbackPeer::currentUser());
        EXPECT_EQ (LoopbackPeer::owner (client->handle(), row.table), LoopbackPeer::currentUser());

        // A peer that reset its end is gone from the table: no one can be named for it.
        const linger reset { 1, 0 };
        ::setsockopt (client->handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof (reset));
        // Destroys the client's socket. With linger on and a time of 0, closing sends a reset
        // instead of the orderly goodbye, so no entry lingers in TIME_WAIT.
        client.reset();
        EXPECT_EQ (LoopbackPeer::owner (served->handle(), row.table), std::nullopt);

        // Nothing that is not a connected TCP socket has a peer.
        int ends[2];
        // A pipe has a valid descriptor but is no socket, the listener is a TCP socket without a
        // peer, and -1 is no descriptor at all.
        ASSERT_EQ (::pipe (ends), 0);
        EXPECT_EQ (LoopbackPeer::owner (ends[0], row.table), std::nullopt);
        ::close (ends[0]);
        ::close (ends[1]);
        EXPECT_EQ (LoopbackPeer::owner (listener->handle(), row.table), std::nullopt);
        EXPECT_EQ (LoopbackPeer::owner (-1, row.table), std::nullopt);
    }

    // A datagram socket of the same address family must be refused too.
    const int udp = ::socket (AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ (LoopbackPeer::owner (udp), std::nullopt);
    ::close (udp);
}

TEST (LoopbackPeer, AConnectionFromAProcessOfAnotherUserNamesThatUser)
{
    const auto listener = LoopbackSocket::listenOn (0);
    ASSERT_NE (listener, nullptr);
    test::OtherUserConnections other ({ listener->localPort(), 1, 10000, 10000 });
    if (! other.started())
        GTEST_SKIP() << "this test must run as root to connect as another user (nobody, 65534)";
    // If both users were the same, the checks below could not tell the peer's owner from this
    // process's own.
    ASSERT_NE (LoopbackPeer::currentUser(), test::OtherUserConnections::otherUser);

    const auto served = acceptOne (*listener);
    ASSERT_NE (served, nullptr);
    for (const auto& row : tables)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (LoopbackPeer::owner (served->handle(), row.table), test::OtherUserConnections::otherUser);
    }
}
} // namespace morlex
