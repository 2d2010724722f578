/*
 * Checks that isPeerClosed answers true only for a connection that has ended, and that asking
 * consumes no data. One loopback connection passes through its states in order, with a wait before
 * each check that depends on something arriving.
 */
#include "platform/SocketPeek.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <memory>

namespace morlex
{
TEST (PlatformSockets, PeekTellsAClosedPeerFromDataOrSilence)
{
    juce::StreamingSocket listener;
    // Port 0 lets the system pick a free port, which getBoundPort then reports.
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));

    juce::StreamingSocket client;
    ASSERT_TRUE (client.connect ("127.0.0.1", listener.getBoundPort(), 2000));
    std::unique_ptr<juce::StreamingSocket> server (listener.waitForNextConnection());
    ASSERT_NE (server, nullptr);

    EXPECT_FALSE (isPeerClosed (server->getRawSocketHandle())); // open, nothing sent

    ASSERT_EQ (client.write ("hi", 2), 2);
    ASSERT_EQ (server->waitUntilReady (true, 2000), 1);
    EXPECT_FALSE (isPeerClosed (server->getRawSocketHandle()));

    char received[3] = {};
    ASSERT_EQ (server->read (received, 2, true), 2); // the peek took nothing
    EXPECT_STREQ (received, "hi");

    client.close();
    // An orderly close also makes a socket readable, so this waits until the end of the stream has
    // arrived. The two bytes were read before, so nothing else can satisfy the wait.
    ASSERT_EQ (server->waitUntilReady (true, 2000), 1);
    EXPECT_TRUE (isPeerClosed (server->getRawSocketHandle()));

    EXPECT_TRUE (isPeerClosed (-1)); // no connection at all
}
} // namespace morlex
