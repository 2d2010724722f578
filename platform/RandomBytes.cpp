/*
 * Fills a buffer from the kernel's random generator, asking again until it is full or a call
 * fails.
 */
#include "platform/RandomBytes.h"

#include <cerrno>
#include <sys/random.h>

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

        // A call may deliver less than asked: 300 wanted and 256 got leaves 44 for the next pass.
        out += got;
        remaining -= (std::size_t) got;
    }

    return true;
}
} // namespace morlex
