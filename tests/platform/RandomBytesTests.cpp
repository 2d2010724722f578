#include "platform/RandomBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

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
    EXPECT_NE (first, second);

    // A whole MiB drawn in one call: every byte value turns up, so no tail was left unfilled.
    std::array<int, 256> counts {};

    for (auto byte : first)
        ++counts[byte];

    EXPECT_EQ (std::count (counts.begin(), counts.end(), 0), 0);
    EXPECT_NE (std::vector<unsigned char> (first.end() - 64, first.end()), std::vector<unsigned char> (64, 0));
}
} // namespace morlex
