/*
 * Fans each audio block out to the loudness queue, spectrum, history, onset detector and block
 * loudness, then gathers their figures into a single reading. The parts are prepared together and
 * fed the same blocks, so their figures describe one stream. A snapshot reads them one after
 * another, and a reset leaves the history to the generation number that process hands it.
 */
#include "measure/meters/Analyser.h"

namespace morlex
{
void Meters::Analyser::prepareAll (double sampleRate, int channels, int windowSeconds, int phase,
                                   LoudnessQueue::Drain drain)
{
    queue.prepare (sampleRate, channels, LoudnessQueue::Figures::all, drain);
    spectrum.prepare (sampleRate, windowSeconds, phase);
    history.prepare (sampleRate, windowSeconds, latencySamples.load());
    onsets.prepare (sampleRate, windowSeconds);
    blockLoudness.prepare (sampleRate, windowSeconds);
}

void Meters::Analyser::releaseAll()
{
    queue.release();
    spectrum.release();
    history.release();
    onsets.release();
    blockLoudness.release();
}

void Meters::Analyser::process (const juce::AudioBuffer<float>& block, int generation) noexcept
{
    // The spectrum and the history count the stream after the latency, so that the output's
    // frames hold the samples of the input's frames of the same index.
    const auto latency = latencySamples.load (std::memory_order_relaxed);
    queue.pushSamples (block);
    // The latency was loaded once above, so spectrum and history skip the same number of samples
    // for this block even if setLatencySamples stores a new value meanwhile.
    spectrum.process (block, latency);
    history.process (block, generation, latency);
    onsets.process (block);
    blockLoudness.process (block);
}

Meters::Reading Meters::Analyser::snapshot (int generation)
{
    Reading reading;
    reading.loudness = queue.readLoudness();
    reading.summary = history.summary (generation);
    reading.spectrum = spectrum.read (Spectrum::Resonances::find);
    reading.onsetsPerSecond = onsets.rate();
    reading.dynamicRange = blockLoudness.dynamicRange();
    const auto clip = queue.clipReading();
    reading.hardClipRatio = clip.hardClipRatio;
    reading.flatTopRuns = clip.flatTopRuns;
    return reading;
}

void Meters::Analyser::resetMeasurements()
{
    queue.resetLoudness();
    spectrum.clearFrames();
    onsets.reset();
    blockLoudness.reset();
}
} // namespace morlex
