#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <cstring>

namespace morlex::samples
{
// Everything here runs on the audio thread at least once per slot and piece: wait-free and
// without allocation. The passes over whole buffers are built twice, for AVX2 with fused
// multiply-add and for any x86-64, and the loader picks the one the processor can run; the
// level pass has an AVX-512 version too.

/** NaN or infinity: all exponent bits set. Works on the bits, so fast-math cannot fold it away. */
inline bool isNonFinite (float value) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return (bits & 0x7f800000u) == 0x7f800000u;
}

/** True when any sample is NaN or infinite. */
bool containsNonFinite (const juce::AudioBuffer<float>& buffer) noexcept;

/** Sets every NaN or infinite sample to 0; true when there was one. */
bool scrubNonFinite (juce::AudioBuffer<float>& buffer) noexcept;

/** The largest absolute sample over all channels; 0 for a buffer flagged clear. */
float peakOf (const juce::AudioBuffer<float>& buffer) noexcept;

/**
    The largest absolute sample, in the same pass as the test for NaN and infinity: false
    (peak 0) when a sample is not finite. 0 for a buffer flagged clear.
*/
bool finitePeak (const juce::AudioBuffer<float>& buffer, float& peak) noexcept;

/**
    The sum of squares over all samples and the largest absolute sample, in one pass. A sum
    that is not finite means that a sample was not finite.
*/
void sumSquaresAndPeak (const juce::AudioBuffer<float>& buffer, double& sum, float& peak) noexcept;
} // namespace morlex::samples
