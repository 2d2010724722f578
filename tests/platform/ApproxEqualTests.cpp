/*
 * Checks a floating-point comparison whose tolerance grows with the size of its operands, trying
 * each pair in the table in both orders so that the answer cannot depend on which comes first.
 */
#include "platform/ApproxEqual.h"

#include <gtest/gtest.h>

#include <limits>

namespace morlex
{
TEST (ApproxEqual, ToleranceScalesWithMagnitudeForEitherSign)
{
    constexpr float eps = std::numeric_limits<float>::epsilon();
    // For a float, min() is the smallest positive normal value, not the most negative one. Near
    // zero a relative tolerance vanishes, so this serves as the floor: half of it still equals
    // zero, twice it does not.
    constexpr float tiny = std::numeric_limits<float>::min();
    struct Case
    {
        float a, b;
        bool equal;
    };
    const Case cases[] = {
        { 1.0f, 1.0f, true },
        { 1.0f, 1.0f + eps, true },
        { 1.0f, 1.0f + 4 * eps, false },
        { -1.0f, -1.0f - eps, true }, // a signed maximum would give a negative tolerance here
        { -1000.0f, -1000.0f + 500 * eps, true },
        { -1000.0f, -1001.0f, false },
        { 0.0f, tiny * 0.5f, true },
        { 0.0f, -tiny * 0.5f, true },
        { 0.0f, tiny * 2.0f, false },
        { -0.5f, 0.5f, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ (approximatelyEqual (c.a, c.b), c.equal);
        EXPECT_EQ (approximatelyEqual (c.b, c.a), c.equal);
    }
    EXPECT_TRUE (approximatelyEqual (-3.0, -3.0 - std::numeric_limits<double>::epsilon()));
}
} // namespace morlex
