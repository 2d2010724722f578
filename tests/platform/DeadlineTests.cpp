/*
 * Runs millisecondsUntil on one made-up current time, so that no row depends on a real clock. Each
 * row adds its offset to that time to get the deadline.
 */
#include "platform/Deadline.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (Deadline, WhatIsLeftIsRoundedUpAndNothingOnceItHasCome)
{
    using namespace std::chrono;
    const SteadyTime now {};
    struct Row
    {
        const char* what;
        steady_clock::duration left;
        int expected;
    };
    // 5 ms and 1 us give 6. A year is 31536000000 ms, more than an int holds, and comes back as 1
    // << 30, which is 1073741824.
    const Row rows[] = {
        { "passed", -milliseconds (5), 0 },
        { "come just now", steady_clock::duration::zero(), 0 },
        // A time-out of 0 here would make a poll loop spin until the deadline.
        { "less than a millisecond away", microseconds (300), 1 },
        { "a whole number of milliseconds", milliseconds (5), 5 },
        { "a part of one more", milliseconds (5) + microseconds (1), 6 },
        { "too far for a time-out", hours (24 * 365), 1 << 30 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        EXPECT_EQ (millisecondsUntil (now + row.left, now), row.expected);
    }
}
} // namespace morlex
