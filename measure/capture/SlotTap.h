#pragma once

#include "measure/meters/BlockQueue.h"
#include "measure/meters/History.h"
#include "measure/meters/LoudnessQueue.h"
#include "measure/capture/SlotTaps.h"
#include "measure/meters/Spectrum.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace morlex
{
/**
    One measuring point of the slot taps: 100 ms level frames of the whole stream, and the
    spectrum, side spectrum and loudness of its analysis window. The point's delay is the
    latency of the measured slots up to it, by which its frames line up with the input's;
    skipping as many samples before the window lines the spectra and loudness up likewise.
    Owned by its SlotTaps. Fed either directly on the thread that renders the capture, or
    through its queue: the rendering thread copies each block in, and whoever holds the tap's
    claim (one thread at a time, never waiting for it) analyses the queued blocks in order.
*/
class SlotTaps::Tap final
{
public:
    /** Allocates everything the tap needs; feeding allocates nothing. */
    Tap (double sampleRate, int channels, double seconds, int delaySamples);

    // the rendering thread, before the first block -----------------------------------------
    void setSkipSamples (juce::int64 samples) noexcept { skipSamples = samples; }
    void setMeasuredLength (juce::int64 samples) noexcept { measuredLength = samples; }
    /** Room for blocks pieces of up to blockSamples x channels, queued for analysis elsewhere;
        also the side signal's room. */
    void makeQueue (int channels, int blockSamples, int blocks);

    // the rendering thread, or the holder of the claim: never allocates -------------------
    /** The history takes the whole block; the spectra and the loudness only the part that lies
        in [skipSamples, skipSamples + measuredLength) of the stream. A block longer than the
        side signal's room is fed in parts. */
    void feed (const juce::AudioBuffer<float>& block) noexcept;

    // the rendering thread: never allocates, never waits ----------------------------------
    /** Copies the block into the queue; false when the queue is full or the block is wider or
        longer than a place. */
    bool enqueue (const juce::AudioBuffer<float>& block) noexcept;

    // any thread ---------------------------------------------------------------------------
    bool hasQueued() const noexcept { return pending.hasQueued(); }
    /** Blocks queued and not yet analysed. */
    int queuedBlocks() const noexcept { return pending.queued(); }
    /** One try; true when the caller now holds the claim. */
    bool tryClaim() noexcept { return pending.tryClaim(); }
    void releaseClaim() noexcept { pending.releaseClaim(); }
    /** The holder of the claim feeds every queued block, oldest first; false when none was queued. */
    bool analyseQueued() noexcept;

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
    void feedPart (const juce::AudioBuffer<float>& block) noexcept;

    Meters::History history;
    Meters::Spectrum spectrum, sideSpectrum;
    Meters::LoudnessQueue queue;
    const int delay;
    juce::int64 skipSamples = 0;
    juce::int64 seenSamples = 0;
    juce::int64 measuredLength = 0;
    juce::AudioBuffer<float> side { 1, 512 }; // the side signal of one block
    BlockQueue pending;
};
} // namespace morlex
