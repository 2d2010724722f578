#pragma once

#include "measure/meters/LevelHistory.h"
#include "measure/meters/LoudnessQueue.h"
#include "measure/capture/SlotTaps.h"
#include "measure/meters/SpectrumAnalysis.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace morlex
{
/**
    One measuring point of the slot taps: 100 ms level frames of the whole stream, and the
    spectrum, side spectrum and loudness of its analysis window. The point's delay is the
    latency of the measured slots up to it, by which its frames line up with the input's;
    skipping as many samples before the window lines the spectra and loudness up likewise.
    Owned by its SlotTaps and used on the thread that renders the capture.
*/
class SlotTaps::Tap final
{
public:
    /** Allocates everything the tap needs; feeding allocates nothing. */
    Tap (double sampleRate, int channels, double seconds, int delaySamples);

    // the rendering thread, before the first block -----------------------------------------
    void setSkipSamples (juce::int64 samples) noexcept { skipSamples = samples; }

    // the rendering thread: never allocates ----------------------------------------------
    /** The history takes the whole block; the spectra and the loudness only the part that lies
        in [skipSamples, skipSamples + measuredLength) of the stream. side must hold at least a
        block's samples in its one channel. */
    void feed (const juce::AudioBuffer<float>& block, juce::int64 measuredLength,
               juce::AudioBuffer<float>& side) noexcept;

    // the rendering thread, after the last block -------------------------------------------
    /** The newest frames held, at most maxFrames, oldest first. */
    void frames (std::vector<Meters::History::Frame>& out, Meters::History::Epoch epoch, int maxFrames) const;
    int windowFrames() const noexcept { return history.getWindowFrames(); }
    Meters::Spectrum::Reading spectrumReading() const { return spectrum.read (Meters::Spectrum::Resonances::skip); }
    Meters::Spectrum::Reading sideReading() const { return sideSpectrum.read (Meters::Spectrum::Resonances::skip); }
    /** Integrated loudness of the window in LUFS, -infinity when nothing was measured. */
    double integratedLoudness();

    juce::int64 getSkipSamples() const noexcept { return skipSamples; }
    int getDelaySamples() const noexcept { return delay; }

    Tap (const Tap&) = delete;
    Tap& operator= (const Tap&) = delete;

private:
    Meters::History history;
    Meters::Spectrum spectrum, sideSpectrum;
    Meters::LoudnessQueue queue;
    const int delay;
    juce::int64 skipSamples = 0;
    juce::int64 seenSamples = 0;
};
} // namespace morlex
