/*
 * Turns audio into a ring of K-weighted energies, one per 50 ms block, and scores how far recent
 * blocks rise above the mean of those around and before them. The audio thread filters and sums
 * without the lock and only tries it to store a finished block, while readers copy the ring under
 * it and do the arithmetic afterwards. Until prepare has sized the ring, process returns at once.
 */
#include "measure/meters/BlockLoudness.h"

#include "measure/meters/Percentile.h"
#include "rack/chain/SampleChecks.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
void Meters::BlockLoudness::prepare (double sampleRate, double windowSeconds)
{
    const juce::SpinLock::ScopedLockType guard (lock);
    const auto rate = sampleRate > 0.0 ? sampleRate : 48000.0;

    // The BS.1770 K-weighting, designed for this rate by the bilinear transform.
    {
        // The tangent prewarps the corner frequency, so the bilinear transform puts it in the same
        // place at any sample rate.
        const auto k = std::tan (5284.078578647628 / rate);
        const auto q = 0.7071752369554196;
        const auto vh = std::pow (10.0, 0.19999219269866736);
        const auto vb = std::pow (vh, 0.4996667741545416);
        const auto a0 = 1.0 + k / q + k * k;
        shelf.b0 = (k * k + vh + vb * k / q) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (k * k + vh - vb * k / q) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (k * k + 1.0 - k / q) / a0;
    }
    {
        const auto k = std::tan (119.8061151453059 / rate);
        const auto q = 0.5003270373238773;
        const auto d = 1.0 + k / q + k * k;
        // The numerator 1, -2, 1 sums to zero, so a constant offset in the signal adds nothing
        // once the filter has settled.
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / d;
        highPass.a2 = (k * k + 1.0 - k / q) / d;
    }

    for (auto& channel : filterState)
        channel.fill (0.0);
    restartFilters = false;
    blockLength = juce::jmax (1, (int) std::round (rate * 0.05));
    windowBlocks = juce::jmax (1, (int) std::round (windowSeconds / 0.05));
    // 60 blocks of 50 ms are the 3 s of context, kept beyond the window so that its first block
    // has a full lead as well. A 3 s window gives 60 + 60 = 120 places.
    ring.assign ((size_t) (60 + windowBlocks), 0.0f);
    ringWrite = ringCount = 0;
    blockSum = 0.0;
    blockFill = 0;
}

void Meters::BlockLoudness::release()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    ring = {};
    ringWrite = ringCount = 0;
}

void Meters::BlockLoudness::process (const juce::AudioBuffer<float>& block) noexcept
{
    if (ring.empty())
        return;

    const auto used = juce::jmin (block.getNumChannels(), 2);
    const auto n = block.getNumSamples();
    // The channels measured, checked by the vectorised pass; a view allocates nothing.
    const juce::AudioBuffer<float> measured (const_cast<float* const*> (block.getArrayOfReadPointers()), used, n);
    if (samples::containsNonFinite (measured))
        return;
    // Taking the flag with an exchange honours each request once. A block rejected above leaves it
    // set for the next one.
    if (restartFilters.exchange (false))
    {
        for (auto& channel : filterState)
            channel.fill (0.0);
        blockSum = 0.0;
        blockFill = 0;
    }

    int offset = 0;
    while (offset < n)
    {
        // A piece ends where the input or the 50 ms block ends, so blocks may span calls. With
        // 2400 samples per block and 512 per call, the fifth call splits into 352 and 160.
        const auto piece = juce::jmin (n - offset, blockLength - blockFill);
        for (int ch = 0; ch < used; ++ch)
        {
            const auto* x = block.getReadPointer (ch) + offset;
            auto& s = filterState[(size_t) ch];
            auto sum = 0.0;
            for (int i = 0; i < piece; ++i)
            {
                const auto in = (double) x[i];
                const auto y1 = shelf.b0 * in + s[0];
                s[0] = shelf.b1 * in - shelf.a1 * y1 + s[1];
                s[1] = shelf.b2 * in - shelf.a2 * y1;
                const auto y2 = highPass.b0 * y1 + s[2];
                s[2] = highPass.b1 * y1 - highPass.a1 * y2 + s[3];
                s[3] = highPass.b2 * y1 - highPass.a2 * y2;
                sum += y2 * y2;
            }
            // Channel energies are added, not averaged: the same signal in both channels reads
            // about 3 dB above one alone.
            blockSum += sum;
        }
        blockFill += piece;
        offset += piece;

        if (blockFill >= blockLength)
        {
            const auto value = (float) (blockSum / blockLength);
            blockSum = 0.0;
            blockFill = 0;
            // The audio thread must not wait, so a value finished while a reader holds the lock is
            // left out of the ring.
            if (lock.tryEnter())
            {
                ring[(size_t) ringWrite] = value;
                ringWrite = (ringWrite + 1) % (int) ring.size();
                ringCount = juce::jmin (ringCount + 1, (int) ring.size());
                lock.exit();
            }
        }
    }
}

double Meters::BlockLoudness::dynamicRange() const
{
    std::vector<float> v;
    int window = 0;
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        const auto size = (int) ring.size();
        v.reserve ((size_t) ringCount);
        // Copies oldest first; adding size keeps the index from going negative. A full ring of 120
        // with ringWrite at 5 starts at place 5.
        for (int i = 0; i < ringCount; ++i)
            v.push_back (ring[(size_t) ((ringWrite - ringCount + i + size) % size)]);
        window = windowBlocks;
    }

    const auto count = (int) v.size();
    std::vector<double> scores;
    double context = 0.0;
    for (int i = 0; i < count; ++i)
    {
        // A running sum over block i and up to 59 before it, so the context includes the block
        // being scored.
        context += v[(size_t) i];
        if (i >= 60)
            context -= v[(size_t) (i - 60)];
        const auto m = juce::jmin (60, i + 1);
        // Blocks before the window only build context, and a score needs at least 20 blocks, or 1
        // s, of it.
        if (i < count - window || m < 20)
            continue;
        // The floor keeps the logarithm finite: digital silence reads about -200.7, which the -70
        // gate below rejects.
        const auto block = 10.0 * std::log10 (juce::jmax ((double) v[(size_t) i], 1.0e-20)) - 0.691;
        const auto lead = 10.0 * std::log10 (juce::jmax (context / m, 1.0e-20)) - 0.691;
        if (block > -70.0 && lead > -70.0)
            scores.push_back (block - lead);
    }

    if (scores.empty())
        return std::nan ("");
    std::sort (scores.begin(), scores.end());
    return percentile (scores, 95.0);
}

void Meters::BlockLoudness::reset()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    ringWrite = ringCount = 0;
    // The audio thread owns the filters: it clears them itself before its next block.
    restartFilters = true;
}
} // namespace morlex
