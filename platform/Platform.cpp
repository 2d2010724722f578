/*
 * Peeks at a socket, without waiting or taking bytes, to tell whether its peer has stopped
 * sending.
 */
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlex
{
bool isPeerClosed (int socketHandle) noexcept
{
    char byte = 0;
    const auto received = ::recv (socketHandle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);

    if (received > 0)
        return false;

    // An orderly end counts as closed here, even if the peer still reads; unread bytes hide it
    // until taken.
    if (received == 0)
        return true;

    return ! (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}
} // namespace morlex
