#pragma once

#include "measure/meters/Meters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <vector>

namespace morlex
{
/**
    One side's loudness dynamic range: the audio thread K-weights at most two channels in
    double precision and keeps one mean square per 50 ms block; a reader scores how far the
    loud blocks of the window rise above the 3 s that lead up to them.
*/
class Meters::BlockLoudness final
{
public:
    BlockLoudness() = default;

    // the preparing thread, while the audio thread stays out ------------------------------
    void prepare (double sampleRate, double windowSeconds);
    void release();

    // audio thread: wait-free --------------------------------------------------------------
    /** A block holding NaN or infinity is skipped whole: in the filters' state it would
        silence the figure until the next reset. */
    void process (const juce::AudioBuffer<float>& block) noexcept;

    // reader threads -----------------------------------------------------------------------
    /** The 95th percentile of block-over-context loudness in dB; NaN without a score. */
    double dynamicRange() const;
    /** Empties the ring; the next block the audio thread processes starts the filters and the
        current block afresh. */
    void reset();

    int getBlockLength() const noexcept { return blockLength; }
    int getWindowBlocks() const noexcept { return windowBlocks; }

    BlockLoudness (const BlockLoudness&) = delete;
    BlockLoudness& operator= (const BlockLoudness&) = delete;

private:
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    Biquad shelf, highPass;
    std::array<std::array<double, 4>, 2> filterState {};
    int blockLength = 2400;
    int windowBlocks = 60;
    double blockSum = 0.0;
    int blockFill = 0;
    std::vector<float> ring;
    int ringWrite = 0, ringCount = 0;
    mutable juce::SpinLock lock;
    std::atomic<bool> restartFilters { false }; // set by reset, taken by the audio thread
};
} // namespace morlex
