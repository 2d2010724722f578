#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <cstring>

namespace morlex::samples
{
/** NaN or infinity: all exponent bits set. Works on the bits, so fast-math cannot fold it away. */
inline bool isNonFinite (float value) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return (bits & 0x7f800000u) == 0x7f800000u;
}

// Audio thread: wait-free, no allocation.
inline bool containsNonFinite (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (buffer.hasBeenCleared())
        return false;
    const int n = buffer.getNumSamples();
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        std::uint32_t found = 0;
        for (int i = 0; i < n; ++i)
        {
            std::uint32_t bits;
            std::memcpy (&bits, data + i, sizeof (bits));
            found |= (std::uint32_t) ((bits & 0x7f800000u) == 0x7f800000u);
        }
        if (found != 0)
            return true;
    }
    return false;
}

/** Sets every NaN or infinite sample to 0; true when there was one. Audio thread: wait-free. */
inline bool scrubNonFinite (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! containsNonFinite (buffer))
        return false;
    const int n = buffer.getNumSamples();
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
            if (isNonFinite (data[i]))
                data[i] = 0.0f;
    }
    return true;
}

/** The largest absolute sample over all channels; 0 for a buffer flagged clear. */
inline float peakOf (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (buffer.hasBeenCleared())
        return 0.0f;
    float peak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        peak = juce::jmax (peak, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));
    return peak;
}
} // namespace morlex::samples
