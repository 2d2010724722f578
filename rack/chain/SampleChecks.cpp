#include "rack/chain/SampleChecks.h"

#include <cmath>

// Built for x86-64-v3 (AVX2 with fused multiply-add) and for plain x86-64; an ifunc resolver
// chooses when the library loads. Sanitizer runtimes are not ready when resolvers run, so
// sanitized builds keep one version.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
 #define MORLEX_VECTOR_CLONES
#elif defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__)
 #define MORLEX_VECTOR_CLONES __attribute__ ((target_clones ("arch=x86-64-v3", "default")))
#else
 #define MORLEX_VECTOR_CLONES
#endif

// The vector helpers below are internal and always inlined, so their calling convention never
// meets another build's.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morlex::samples
{
namespace
{
// Eight floats per vector: one AVX2 register, or two SSE registers on the default build.
using Floats = float __attribute__ ((vector_size (32)));
using Bits = std::uint32_t __attribute__ ((vector_size (32)));
constexpr int width = 8;

inline Floats load (const float* p) noexcept
{
    Floats v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline float laneSum (Floats v) noexcept
{
    float sum = 0.0f;
    for (int k = 0; k < width; ++k)
        sum += v[k];
    return sum;
}

inline float laneMax (Floats v) noexcept
{
    float peak = 0.0f;
    for (int k = 0; k < width; ++k)
        peak = juce::jmax (peak, v[k]);
    return peak;
}

inline Floats magnitude (Floats v) noexcept { return (Floats) ((Bits) v & 0x7fffffffu); }
inline Floats larger (Floats a, Floats b) noexcept { return a > b ? a : b; }

/** Sample by sample; only reached when a plain sum already said something is not finite. */
bool anySampleNonFinite (const juce::AudioBuffer<float>& buffer) noexcept
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (isNonFinite (data[i]))
                return true;
    }
    return false;
}

/**
    A plain sum of all samples is finite only when every sample is, so the common case needs
    one cheap pass; x * 0 turns a finite sum into 0 and anything else into NaN.
*/
MORLEX_VECTOR_CLONES bool sumIsNonFinite (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    Floats a {}, b {}, c {}, d {};
    float tail = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        int i = 0;
        for (; i + 4 * width <= n; i += 4 * width)
        {
            a += load (data + i);
            b += load (data + i + width);
            c += load (data + i + 2 * width);
            d += load (data + i + 3 * width);
        }
        for (; i < n; ++i)
            tail += data[i];
    }
    return isNonFinite (laneSum ((a * 0.0f + b * 0.0f) + (c * 0.0f + d * 0.0f)) + tail * 0.0f);
}

MORLEX_VECTOR_CLONES bool finitePeakPass (const juce::AudioBuffer<float>& buffer, float& peak) noexcept
{
    const int n = buffer.getNumSamples();
    Floats sumA {}, sumB {}, peakA {}, peakB {};
    float tailSum = 0.0f, tailPeak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        int i = 0;
        for (; i + 2 * width <= n; i += 2 * width)
        {
            const auto x = load (data + i), y = load (data + i + width);
            sumA += x;
            sumB += y;
            peakA = larger (peakA, magnitude (x));
            peakB = larger (peakB, magnitude (y));
        }
        for (; i < n; ++i)
        {
            tailSum += data[i];
            tailPeak = juce::jmax (tailPeak, std::abs (data[i]));
        }
    }
    peak = juce::jmax (laneMax (larger (peakA, peakB)), tailPeak);
    return ! isNonFinite (laneSum (sumA * 0.0f + sumB * 0.0f) + tailSum * 0.0f);
}

MORLEX_VECTOR_CLONES void squaresPass (const juce::AudioBuffer<float>& buffer, double& sum, float& peak) noexcept
{
    const int n = buffer.getNumSamples();
    // Four independent sums hide the latency of the additions; the loop is then bound by how
    // many vector operations the core issues, not by how long one addition takes.
    Floats squaresA {}, squaresB {}, squaresC {}, squaresD {}, peakA {}, peakB {};
    double tailSum = 0.0;
    float tailPeak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        int i = 0;
        for (; i + 4 * width <= n; i += 4 * width)
        {
            const auto w = load (data + i), x = load (data + i + width);
            const auto y = load (data + i + 2 * width), z = load (data + i + 3 * width);
            squaresA += w * w;
            squaresB += x * x;
            squaresC += y * y;
            squaresD += z * z;
            peakA = larger (peakA, larger (magnitude (w), magnitude (x)));
            peakB = larger (peakB, larger (magnitude (y), magnitude (z)));
        }
        for (; i < n; ++i)
        {
            tailSum += (double) data[i] * (double) data[i];
            tailPeak = juce::jmax (tailPeak, std::abs (data[i]));
        }
    }
    sum = (double) laneSum ((squaresA + squaresB) + (squaresC + squaresD)) + tailSum;
    peak = juce::jmax (laneMax (larger (peakA, peakB)), tailPeak);
}
} // namespace

bool containsNonFinite (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (buffer.hasBeenCleared())
        return false;
    return sumIsNonFinite (buffer) && anySampleNonFinite (buffer);
}

bool scrubNonFinite (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! containsNonFinite (buffer))
        return false;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (isNonFinite (data[i]))
                data[i] = 0.0f;
    }
    return true;
}

float peakOf (const juce::AudioBuffer<float>& buffer) noexcept
{
    if (buffer.hasBeenCleared())
        return 0.0f;
    float peak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        peak = juce::jmax (peak, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));
    return peak;
}

bool finitePeak (const juce::AudioBuffer<float>& buffer, float& peak) noexcept
{
    peak = 0.0f;
    if (buffer.hasBeenCleared())
        return true;
    if (finitePeakPass (buffer, peak) || ! anySampleNonFinite (buffer))
        return true;
    peak = 0.0f;
    return false;
}

void sumSquaresAndPeak (const juce::AudioBuffer<float>& buffer, double& sum, float& peak) noexcept
{
    squaresPass (buffer, sum, peak);
    if (std::isfinite (sum) || anySampleNonFinite (buffer))
        return;
    // Finite samples too large to square in a float: sum them again in double precision.
    sum = 0.0;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            sum += (double) buffer.getSample (ch, i) * (double) buffer.getSample (ch, i);
}
} // namespace morlex::samples
