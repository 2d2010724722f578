/*
 * Checks that allocatePages hands out zeroed, writable memory in whole pages, and that requests it
 * cannot meet give null. The sizes lie on both sides of a page boundary, where rounding goes wrong
 * most easily.
 */
#include "platform/MemoryPages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unistd.h>

namespace morlex
{
TEST (PlatformPages, AreWholeZeroFilledWritablePagesAlignedToThePage)
{
    const auto page = (std::size_t) ::sysconf (_SC_PAGESIZE);

    for (const std::size_t bytes : { std::size_t (1), page, page + 1, std::size_t (3) << 20 })
    {
        SCOPED_TRACE (bytes);
        auto* memory = static_cast<unsigned char*> (allocatePages (bytes));
        ASSERT_NE (memory, nullptr);
        EXPECT_EQ (reinterpret_cast<std::uintptr_t> (memory) % page, 0u);

        // With pages of 4096 bytes, a request for 4097 gives 8192 / 4096 * 4096 = 8192, so the
        // bytes past the request are checked as well.
        const auto wholePages = (bytes + page - 1) / page * page;
        bool allZero = true;

        for (std::size_t i = 0; i < wholePages; ++i)
            allZero = allZero && memory[i] == 0;

        EXPECT_TRUE (allZero);
        memory[0] = 1;
        memory[wholePages - 1] = 2;
        freePages (memory);
    }
}

TEST (PlatformPages, ARefusedRequestIsANullPointerNotACrash)
{
    EXPECT_EQ (allocatePages (0), nullptr);
    // Rounding up can overflow near the top: the largest size plus 4095 wraps to 4094, which is no
    // whole page.
    EXPECT_EQ (allocatePages (std::numeric_limits<std::size_t>::max() / 2), nullptr);
    EXPECT_EQ (allocatePages (std::numeric_limits<std::size_t>::max()), nullptr);
    freePages (nullptr);
}
} // namespace morlex
