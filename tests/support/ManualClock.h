#pragma once

#include "platform/Clock.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace morlex::test
{
/** A clock the test moves by hand, read on the test's own thread. */
struct ManualClock
{
    // Just before a whole second: file times are kept in whole seconds.
    juce::int64 ms = 1'700'000'000'999;

    /** A wall clock alone, as the crash guard takes one. */
    std::function<juce::int64()> function() { return [this] { return ms; }; }
    /** Both readings of the rack's clock, moving together. */
    Clock clock() { return { [this] { return (std::int64_t) ms; }, [this] { return (std::uint32_t) ms; } }; }
};
} // namespace morlex::test
