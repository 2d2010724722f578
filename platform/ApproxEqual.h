#pragma once

#include <cmath>
#include <limits>

namespace morlex
{
/**
    True when a and b differ by less than the smallest normal value of their type, or by no
    more than the type's epsilon relative to the larger of their magnitudes. Magnitudes, not
    signed values, scale the tolerance, so negative numbers compare as well as positive ones.
*/
template <typename Type>
bool approximatelyEqual (Type a, Type b) noexcept
{
    const Type difference = std::abs (a - b);
    if (difference < std::numeric_limits<Type>::min())
        return true;
    return difference <= std::numeric_limits<Type>::epsilon() * std::fmax (std::abs (a), std::abs (b));
}
} // namespace morlex
