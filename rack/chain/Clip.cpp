#include "rack/chain/Clip.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
constexpr juce::int64 blockGrid = 512;

/** x clamped to [low, high] before it becomes an integer, so a huge or non-finite figure
    cannot overflow the conversion; NaN counts as low. */
juce::int64 clampToSamples (double x, juce::int64 low, juce::int64 high) noexcept
{
    if (! (x > (double) low))
        return low;

    if (x >= (double) high)
        return high;

    return (juce::int64) x;
}
} // namespace

ClipRange Clip::sampleRange (double fromSeconds, double seconds) const noexcept
{
    const auto length = (juce::int64) buffer.getNumSamples();
    const auto from = std::isfinite (fromSeconds) ? std::max (fromSeconds, 0.0) : 0.0;

    auto start = clampToSamples (std::floor (from * sampleRate), 0, std::numeric_limits<juce::int64>::max() / 2);
    start = std::clamp (start - start % blockGrid, juce::int64 { 0 }, length);

    auto end = length;

    if (seconds > 0.0)
        end = clampToSamples ((double) start + std::round (seconds * sampleRate), start, length);

    return { start, std::clamp (end, start, length) - start };
}
} // namespace morlex
