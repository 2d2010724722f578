/*
 * Splits half the machine's cores between the two sides of a capture's meters and its slot taps.
 */
#include "measure/capture/CaptureThreads.h"

#include <juce_core/juce_core.h>

namespace morlex
{
namespace
{
constexpr int mostTapThreads = 8;
}

int CaptureThreads::helpers() noexcept { return juce::jmax (0, juce::SystemStats::getNumCpus() / 2 - 1); }

int CaptureThreads::meterSides() noexcept { return helpers() >= 2 ? 2 : 0; }

Meters::SideThreads CaptureThreads::meterSideThreads() noexcept
{
    return meterSides() == 2 ? Meters::SideThreads::own : Meters::SideThreads::none;
}

// With 12 cores, helpers is 5, the sides take 2 and 3 remain.
int CaptureThreads::taps() noexcept { return juce::jlimit (0, mostTapThreads, helpers() - meterSides()); }
} // namespace morlex
