#include "measure/meters/GatedLoudness.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
constexpr double loudnessOffset = -0.691; // LUFS = 10 log10 (energy) - 0.691
constexpr double absoluteGate = -70.0;
constexpr double relativeGateFactor = 0.1; // -10 LU
constexpr double binWidth = 0.1;           // LU

double loudnessOf (double energy) { return 10.0 * std::log10 (energy) + loudnessOffset; }
} // namespace

void GatedLoudness::clear() noexcept
{
    energies.fill (0.0);
    counts.fill (0);
}

void GatedLoudness::add (double loudness) noexcept
{
    // Silence reads -infinity, and a block that is not a number has no place.
    if (! (loudness >= absoluteGate) || ! std::isfinite (loudness))
        return;
    const auto energy = std::pow (10.0, (loudness - loudnessOffset) / 10.0);
    const auto bin = (int) std::min ((double) (binCount - 1), std::floor ((loudness - absoluteGate) / binWidth));
    energies[(size_t) bin] += energy;
    ++counts[(size_t) bin];
}

double GatedLoudness::integrated() const noexcept
{
    double sum = 0.0;
    std::int64_t count = 0;
    for (int i = 0; i < binCount; ++i)
    {
        sum += energies[(size_t) i];
        count += counts[(size_t) i];
    }
    if (count == 0)
        return -std::numeric_limits<double>::infinity();

    // Blocks at or above the relative gate; the bin the gate falls in goes by its blocks' mean.
    const auto gate = sum / (double) count * relativeGateFactor;
    double gated = 0.0;
    std::int64_t passed = 0;
    for (int i = 0; i < binCount; ++i)
    {
        const auto n = counts[(size_t) i];
        if (n > 0 && energies[(size_t) i] / (double) n >= gate)
        {
            gated += energies[(size_t) i];
            passed += n;
        }
    }
    if (passed == 0)
        return -std::numeric_limits<double>::infinity();
    return loudnessOf (gated / (double) passed);
}
} // namespace morlex
