#pragma once

#include <chrono>

namespace morlex
{
/** The monotonic clock every bounded wait is measured on; plain C++, so that code that goes on
    after the framework has shut down (the helper processes' watcher) can use it too. */
using SteadyTime = std::chrono::steady_clock::time_point;

/** The moment a wait that may take this long must end. */
inline SteadyTime deadlineAfter (int milliseconds) noexcept
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds > 0 ? milliseconds : 0);
}

/** What is left of a wait as a time-out for poll(): rounded up, so that a wait of that long never
    ends before the deadline (and a loop never spins on a time-out of 0 just short of it); 0 once
    the deadline has come; at most 2^30. */
inline int millisecondsUntil (SteadyTime deadline, SteadyTime now = std::chrono::steady_clock::now()) noexcept
{
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - now).count();
    return left < (1 << 30) ? (int) left : (1 << 30);
}
} // namespace morlex
