#include "rack/chain/SampleChecks.h"

#include <cmath>
#include <cstdint>

// Built for x86-64-v3 (AVX2 with fused multiply-add) and for plain x86-64; an ifunc resolver
// chooses when the library loads. Sanitizer runtimes are not ready when resolvers run, so
// sanitized builds keep one version.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
 #define MORLEX_VECTOR_CLONES
#elif defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__)
 #define MORLEX_VECTOR_CLONES __attribute__ ((target_clones ("arch=x86-64-v3", "default")))
 // The level pass, the one that runs after every slot, also has an AVX-512 version of twice
 // the width: the clones share one source, so it is a function of its own, picked once at load.
 #define MORLEX_WIDE_PASS 1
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

/**
    The level pass for vectors of V (floats) and I (as many 32-bit integers). Four independent
    sums hide the latency of the additions, so the loop is bound by how many vector operations
    the core starts per cycle, not by how long one addition takes. The peak compares magnitudes
    as integers: for finite floats of one sign the bits order as the values do, and integer
    maxima run on more ports than float ones.
*/
template <typename V, typename I>
inline __attribute__ ((always_inline)) void squaresKernel (const juce::AudioBuffer<float>& buffer, double& sum,
                                                             float& peak) noexcept
{
    constexpr int lanes = (int) (sizeof (V) / sizeof (float));
    const auto loadLanes = [] (const float* p) noexcept
    {
        V v;
        std::memcpy (&v, p, sizeof (v));
        return v;
    };
    const auto magnitudeBits = [] (V v) noexcept { return (I) v & 0x7fffffff; };
    const auto largerBits = [] (I a, I b) noexcept { return a > b ? a : b; };

    const int n = buffer.getNumSamples();
    V squaresA {}, squaresB {}, squaresC {}, squaresD {};
    I peakA {}, peakB {};
    double tailSum = 0.0;
    float tailPeak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        int i = 0;
        // Loads as wide as a cache line cost twice when they straddle two: the samples before
        // the first boundary of the vector's size go four at a time (channels start 16-byte
        // aligned), any before that one by one.
        if constexpr (sizeof (V) >= 64)
        {
            using Quad = float __attribute__ ((vector_size (16)));
            using QuadInts = std::int32_t __attribute__ ((vector_size (16)));
            const auto misaligned = [data] (int at, std::size_t size) noexcept
            { return reinterpret_cast<std::uintptr_t> (data + at) % size != 0; };
            for (; i < n && misaligned (i, sizeof (Quad)); ++i)
            {
                tailSum += (double) data[i] * (double) data[i];
                tailPeak = juce::jmax (tailPeak, std::abs (data[i]));
            }
            Quad quadSquares {};
            QuadInts quadPeak {};
            for (; i + 4 <= n && misaligned (i, sizeof (V)); i += 4)
            {
                Quad q;
                std::memcpy (&q, data + i, sizeof (q));
                quadSquares += q * q;
                const auto bits = (QuadInts) q & 0x7fffffff;
                quadPeak = quadPeak > bits ? quadPeak : bits;
            }
            tailSum += (double) ((quadSquares[0] + quadSquares[1]) + (quadSquares[2] + quadSquares[3]));
            const auto quadBits = juce::jmax (juce::jmax (quadPeak[0], quadPeak[1]), juce::jmax (quadPeak[2], quadPeak[3]));
            float quadMax;
            std::memcpy (&quadMax, &quadBits, sizeof (quadMax));
            tailPeak = juce::jmax (tailPeak, quadMax);
        }
        for (; i + 4 * lanes <= n; i += 4 * lanes)
        {
            const auto w = loadLanes (data + i), x = loadLanes (data + i + lanes);
            const auto y = loadLanes (data + i + 2 * lanes), z = loadLanes (data + i + 3 * lanes);
            squaresA += w * w;
            squaresB += x * x;
            squaresC += y * y;
            squaresD += z * z;
            peakA = largerBits (peakA, largerBits (magnitudeBits (w), magnitudeBits (x)));
            peakB = largerBits (peakB, largerBits (magnitudeBits (y), magnitudeBits (z)));
        }
        for (; i + lanes <= n; i += lanes)
        {
            const auto w = loadLanes (data + i);
            squaresA += w * w;
            peakA = largerBits (peakA, magnitudeBits (w));
        }
        for (; i < n; ++i)
        {
            tailSum += (double) data[i] * (double) data[i];
            tailPeak = juce::jmax (tailPeak, std::abs (data[i]));
        }
    }
    const auto squares = (squaresA + squaresB) + (squaresC + squaresD);
    float squaresSum = 0.0f;
    for (int k = 0; k < lanes; ++k)
        squaresSum += squares[k];
    const auto peaks = largerBits (peakA, peakB);
    std::int32_t peakBits = 0;
    for (int k = 0; k < lanes; ++k)
        peakBits = juce::jmax (peakBits, (std::int32_t) peaks[k]);
    float vectorPeak;
    std::memcpy (&vectorPeak, &peakBits, sizeof (vectorPeak));
    sum = (double) squaresSum + tailSum;
    peak = juce::jmax (vectorPeak, tailPeak);
}

using Ints = std::int32_t __attribute__ ((vector_size (32)));

MORLEX_VECTOR_CLONES void squaresPass (const juce::AudioBuffer<float>& buffer, double& sum, float& peak) noexcept
{
    squaresKernel<Floats, Ints> (buffer, sum, peak);
}

#if MORLEX_WIDE_PASS
using WideFloats = float __attribute__ ((vector_size (64)));
using WideInts = std::int32_t __attribute__ ((vector_size (64)));

__attribute__ ((target ("arch=x86-64-v4"))) void wideSquaresPass (const juce::AudioBuffer<float>& buffer, double& sum,
                                                                   float& peak) noexcept
{
    squaresKernel<WideFloats, WideInts> (buffer, sum, peak);
}

/** Read when the library loads, before any audio thread can ask. */
bool hasWideVectors() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512bw")
           && __builtin_cpu_supports ("avx512dq") && __builtin_cpu_supports ("avx512vl");
}

const bool wideVectors = hasWideVectors();
#endif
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
#if MORLEX_WIDE_PASS
    if (wideVectors)
        wideSquaresPass (buffer, sum, peak);
    else
#endif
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
