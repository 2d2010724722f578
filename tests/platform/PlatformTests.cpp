/*
 * Checks fillRandomBytes and isPeerClosed through what they return and leave behind. The random
 * test covers degenerate arguments, then two 1 MiB buffers. The socket test takes a single
 * loopback connection through silence, unread data, a drained buffer and a close, in that order,
 * because each answer depends on what the client did before.
 */
#include "platform/Platform.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morlex
{
TEST (PlatformRandom, FillsTheBufferWithFreshBytes)
{
    EXPECT_TRUE (fillRandomBytes (nullptr, 0));
    EXPECT_FALSE (fillRandomBytes (nullptr, 16));

    unsigned char untouched[4] = { 7, 7, 7, 7 };
    EXPECT_FALSE (fillRandomBytes (untouched, -1));
    EXPECT_EQ (untouched[0], 7);

    std::vector<unsigned char> first (1 << 20), second (1 << 20);
    ASSERT_TRUE (fillRandomBytes (first.data(), (juce::int32) first.size()));
    ASSERT_TRUE (fillRandomBytes (second.data(), (juce::int32) second.size()));
    // Two independent draws of 1 MiB practically never match, so equality would mean the generator
    // repeats itself.
    EXPECT_NE (first, second);

    // A whole MiB drawn in one call: every byte value turns up, so no tail was left unfilled.
    std::array<int, 256> counts {};

    for (auto byte : first)
        ++counts[byte];

    EXPECT_EQ (std::count (counts.begin(), counts.end(), 0), 0);
    // The vector starts zeroed, so a fill that stopped short would leave zeros here; 64 random
    // bytes are all zero with a chance of 2^-512.
    EXPECT_NE (std::vector<unsigned char> (first.end() - 64, first.end()), std::vector<unsigned char> (64, 0));
}

TEST (PlatformSockets, PeekTellsAClosedPeerFromDataOrSilence)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));

    juce::StreamingSocket client;
    ASSERT_TRUE (client.connect ("127.0.0.1", listener.getBoundPort(), 2000));
    // The kernel has already queued the finished connection, so one thread can connect first and
    // accept afterwards.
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
    ASSERT_EQ (server->waitUntilReady (true, 2000), 1);
    EXPECT_TRUE (isPeerClosed (server->getRawSocketHandle()));

    EXPECT_TRUE (isPeerClosed (-1)); // no connection at all
}
} // namespace morlex
