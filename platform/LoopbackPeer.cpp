#include "platform/LoopbackPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morlex
{
namespace
{
/** Both ends of a connection as this side sees them, in network byte order. */
struct Endpoints
{
    sockaddr_in local {};
    sockaddr_in remote {};
};

std::optional<Endpoints> endpointsOf (int descriptor) noexcept
{
    int type = 0, protocol = 0;
    socklen_t size = sizeof (type);
    if (::getsockopt (descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    size = sizeof (protocol);
    if (::getsockopt (descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_TCP)
        return std::nullopt;

    Endpoints ends;
    socklen_t length = sizeof (ends.local);
    if (::getsockname (descriptor, reinterpret_cast<sockaddr*> (&ends.local), &length) != 0 || ends.local.sin_family != AF_INET)
        return std::nullopt;
    length = sizeof (ends.remote);
    if (::getpeername (descriptor, reinterpret_cast<sockaddr*> (&ends.remote), &length) != 0 || ends.remote.sin_family != AF_INET)
        return std::nullopt;
    return ends;
}

/** A state in which a process still holds the socket and its owner is its maker. The remains
    of a closed connection (TIME_WAIT), half-open requests and listeners are owned by nobody
    who could talk: the kernel reports them as root's. */
bool heldByAProcess (unsigned state) noexcept
{
    switch (state)
    {
        case TCP_ESTABLISHED:
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
            return true;
        default:
            return false;
    }
}

/** The peer is the socket whose own end is our remote one and whose remote end is ours: one
    exact lookup, not a dump of every socket. */
std::optional<std::uint32_t> askSocketDiagnostics (const Endpoints& ends) noexcept
{
    const int fd = ::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct Closer
    {
        int fd;
        ~Closer() { ::close (fd); }
    } const closer { fd };

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request {};
    constexpr std::uint32_t sequence = 1;
    request.header.nlmsg_len = sizeof (request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = ends.remote.sin_port;
    request.body.id.idiag_dport = ends.local.sin_port;
    request.body.id.idiag_src[0] = ends.remote.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto (fd, &request, sizeof (request), 0, reinterpret_cast<const sockaddr*> (&kernel), sizeof (kernel))
        != (ssize_t) sizeof (request))
        return std::nullopt;

    // The kernel answers while it takes the request; the wait is only a bound.
    pollfd entry { fd, POLLIN, 0 };
    int ready = 0;
    do
        ready = ::poll (&entry, 1, 500);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return std::nullopt;

    alignas (nlmsghdr) char buffer[8192];
    sockaddr_nl sender {};
    socklen_t senderLength = sizeof (sender);
    const auto got = ::recvfrom (fd, buffer, sizeof (buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*> (&sender), &senderLength);
    if (got <= 0 || sender.nl_pid != 0)
        return std::nullopt;

    auto left = (unsigned int) got;
    for (auto* message = reinterpret_cast<nlmsghdr*> (buffer); NLMSG_OK (message, left); message = NLMSG_NEXT (message, left))
    {
        if (message->nlmsg_seq != sequence || message->nlmsg_type != SOCK_DIAG_BY_FAMILY
            || message->nlmsg_len < NLMSG_LENGTH (sizeof (inet_diag_msg)))
            continue; // an error (no such socket, no diagnostics for TCP) or something not ours
        const auto* found = static_cast<const inet_diag_msg*> (NLMSG_DATA (message));
        if (found->idiag_family == AF_INET && found->id.idiag_sport == ends.remote.sin_port
            && found->id.idiag_dport == ends.local.sin_port && found->id.idiag_src[0] == ends.remote.sin_addr.s_addr
            && found->id.idiag_dst[0] == ends.local.sin_addr.s_addr && heldByAProcess (found->idiag_state))
            return found->idiag_uid;
    }
    return std::nullopt;
}

/** The same from the text table, one socket per line: its own end, its remote end (addresses
    as the 32 bits in memory, ports in host order), its state, and later its owner's id. */
std::optional<std::uint32_t> askProcNetTcp (const Endpoints& ends) noexcept
{
    auto* table = std::fopen ("/proc/net/tcp", "re");
    if (table == nullptr)
        return std::nullopt;

    std::optional<std::uint32_t> owner;
    char line[512];
    if (std::fgets (line, sizeof (line), table) != nullptr) // the heading
        while (! owner.has_value() && std::fgets (line, sizeof (line), table) != nullptr)
        {
            unsigned int ownAddress = 0, ownPort = 0, remoteAddress = 0, remotePort = 0, state = 0, uid = 0;
            if (std::sscanf (line, " %*u: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %u", &ownAddress, &ownPort,
                             &remoteAddress, &remotePort, &state, &uid) != 6)
                continue;
            if (ownAddress == ends.remote.sin_addr.s_addr && ownPort == ntohs (ends.remote.sin_port)
                && remoteAddress == ends.local.sin_addr.s_addr && remotePort == ntohs (ends.local.sin_port)
                && heldByAProcess (state))
                owner = uid;
        }
    std::fclose (table);
    return owner;
}
} // namespace

std::optional<std::uint32_t> LoopbackPeer::owner (int descriptor, Table table)
{
    const auto ends = endpointsOf (descriptor);
    if (! ends.has_value())
        return std::nullopt;

    if (table != Table::procNetTcp)
        if (auto found = askSocketDiagnostics (*ends); found.has_value() || table == Table::socketDiagnostics)
            return found;
    // The diagnostics answer "no such socket" both for a peer that is gone and where the kernel
    // has none for TCP: the text table then decides.
    return askProcNetTcp (*ends);
}

std::uint32_t LoopbackPeer::currentUser() noexcept
{
    return (std::uint32_t) ::geteuid();
}
} // namespace morlex
