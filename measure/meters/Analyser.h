#pragma once

#include "measure/meters/BlockLoudness.h"
#include "measure/meters/History.h"
#include "measure/meters/LoudnessQueue.h"
#include "measure/meters/Meters.h"
#include "measure/meters/OnsetDetector.h"
#include "measure/meters/Spectrum.h"

#include <atomic>
#include <limits>
#include <vector>

namespace morlex
{
/** One side of the meters at one moment, as the report reads it. */
struct Meters::Reading
{
    LoudnessQueue::Readings loudness;
    History::Summary summary;
    Spectrum::Reading spectrum;
    float onsetsPerSecond = 0.0f;
    double hardClipRatio = 0.0;
    juce::int64 flatTopRuns = 0;
    double dynamicRange = std::numeric_limits<double>::quiet_NaN();
};

/**
    One side of the meters: its loudness queue, spectrum, frame history, onset detector and
    block loudness, fed block by block in that order. Owned by Meters.
*/
class Meters::Analyser final
{
public:
    Analyser() = default;

    // the preparing thread, while the audio thread stays out ------------------------------
    void prepareAll (double sampleRate, int channels, int windowSeconds, int phase, LoudnessQueue::Drain drain);
    void releaseAll();

    // audio thread -------------------------------------------------------------------------
    void process (const juce::AudioBuffer<float>& block, int generation) noexcept;

    // reader threads -----------------------------------------------------------------------
    Reading snapshot (int generation);
    /** Restarts every measurement but the history, which restarts at the next generation. */
    void resetMeasurements();

    LoudnessQueue& getQueue() noexcept { return queue; }
    Spectrum& getSpectrum() noexcept { return spectrum; }
    const History& getHistory() const noexcept { return history; }
    OnsetDetector& getOnsets() noexcept { return onsets; }
    BlockLoudness& getBlockLoudness() noexcept { return blockLoudness; }

    void setLatencySamples (int samples) noexcept { latencySamples.store (juce::jmax (0, samples)); }
    int getLatencySamples() const noexcept { return latencySamples.load(); }

    // the thread that configures and reads the meters -------------------------------------
    std::vector<double>& shortTermList() noexcept { return shortTerm; }

    Analyser (const Analyser&) = delete;
    Analyser& operator= (const Analyser&) = delete;

private:
    LoudnessQueue queue;
    Spectrum spectrum;
    History history;
    std::atomic<int> latencySamples { 0 };
    OnsetDetector onsets;
    BlockLoudness blockLoudness;
    std::vector<double> shortTerm; // capture mode: one short-term reading per 0.1 s hop
};
} // namespace morlex
