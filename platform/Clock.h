#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace morlex
{
/**
    The time that logic with windows and limits reads, in milliseconds: the system's clocks
    in the plug-in, a clock moved by hand in tests, so that those see events rather than wait.
    Both readings are wait-free and allocate nothing, so the audio thread may read them.
*/
struct Clock final
{
    /** Since 1970: times that are shown or stored. */
    std::function<std::int64_t()> wallMs;
    /** A monotonic counter that wraps: intervals and time limits. */
    std::function<std::uint32_t()> counterMs;

    static Clock system()
    {
        return { [] { return (std::int64_t) juce::Time::currentTimeMillis(); },
                 [] { return (std::uint32_t) juce::Time::getMillisecondCounter(); } };
    }
};
} // namespace morlex
