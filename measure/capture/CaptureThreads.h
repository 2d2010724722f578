#pragma once

#include "measure/meters/Meters.h"

namespace morlex
{
/**
    How many threads a capture's analysis may run beside the thread that renders it, so that a
    capture with its render takes at most half the cores: the two sides of the chain copy's
    meters take two of them when there are two, the slot taps the rest (at most 8).
*/
struct CaptureThreads
{
    /** Half the cores, less the rendering thread. */
    static int helpers() noexcept;
    /** 2 or 0. */
    static int meterSides() noexcept;
    /** How the chain copy's meters measure their two sides, after meterSides. */
    static Meters::SideThreads meterSideThreads() noexcept;
    static int taps() noexcept;
};
} // namespace morlex
