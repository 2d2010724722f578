#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace morlex
{
/** The nearest-rank percentile p (0..100) of values sorted ascending; 0 for an empty list. */
template <typename Value>
Value percentile (const std::vector<Value>& ascending, double p)
{
    const auto n = (int) ascending.size();
    if (n == 0)
        return Value (0);
    const auto k = std::max (1, (int) std::ceil (p / 100.0 * n - 1.0e-9));
    return ascending[(size_t) (std::min (k, n) - 1)];
}
} // namespace morlex
