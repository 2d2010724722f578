#pragma once

#include "rack/chain/Clip.h"

namespace morlex
{
/**
    A clip's 64-bit FNV-1a hash as 16 lower-case hex digits: the sample rate's 8 bytes, the
    channel count and the length as 4 bytes each, then every sample of every channel, all
    little-endian. Two clips hash alike only when they hold the same audio at the same rate.
*/
juce::String clipHash (const Clip& clip);
} // namespace morlex
