/*
 * Probes a socket without waiting or consuming data.
 */
#include "platform/SocketPeek.h"

#include <cerrno>
#include <sys/socket.h>

namespace morlex
{
bool isPeerClosed (int socketHandle) noexcept
{
    char byte = 0;
    const auto received = ::recv (socketHandle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);

    if (received > 0)
        return false;

    if (received == 0)
        return true;

    // No data yet, or an interrupted call, tells nothing about the peer; other errors count as
    // closed.
    return ! (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}
} // namespace morlex
