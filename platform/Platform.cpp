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
bool fillRandomBytes (void* buffer, juce::int32 size) noexcept
{
    if (size < 0 || (buffer == nullptr && size > 0))
        return false;

    auto* out = static_cast<char*> (buffer);
    auto remaining = (std::size_t) size;

    while (remaining > 0)
    {
        const auto got = ::getrandom (out, remaining, 0);

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
            return false;

        out += got;
        remaining -= (std::size_t) got;
    }

    return true;
}

bool isPeerClosed (int socketHandle) noexcept
{
    char byte = 0;
    const auto received = ::recv (socketHandle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);

    if (received > 0)
        return false;

    if (received == 0)
        return true;

    return ! (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}
} // namespace morlex
