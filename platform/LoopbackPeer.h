#pragma once

#include <cstdint>
#include <optional>

namespace morlex
{
/**
    Who holds the other end of a loopback TCP connection, as the kernel's socket table tells
    it: a local server can then serve only the processes of its own user, whatever they know.
    IPv4 only, since the local servers listen on 127.0.0.1.
*/
struct LoopbackPeer
{
    /** Where the owner is looked up: the kernel's socket diagnostics (netlink), or the text
        table /proc/net/tcp where those are missing. */
    enum class Table
    {
        any,
        socketDiagnostics,
        procNetTcp
    };

    /** The user id owning the peer end of a connected loopback TCP socket; nullopt when it
        cannot be told: the descriptor is no connected IPv4 TCP socket, the peer is gone (or
        only its remains wait in TIME_WAIT), or the table cannot be read. Any thread; it reads
        the table once and waits at most half a second. */
    static std::optional<std::uint32_t> owner (int descriptor, Table table = Table::any);

    /** The effective user id of this process, the one its sockets are made with. */
    static std::uint32_t currentUser() noexcept;
};
} // namespace morlex
