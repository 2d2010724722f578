#pragma once

#include "rack/chain/ChainTaps.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace morlex
{
class RackChain;

/**
    What each slot of a chain did to a captured clip. The chain offers every input piece and,
    after every slot that is not bypassed, that slot's output; one measuring point (a tap) per
    such point keeps 100 ms level frames, the spectrum of the channel mean and of the side
    signal, and the loudness. The report compares each slot's output with what entered it.
    One lives in every capture job, built once the render's flush is over.

    Built, fed and reported on the thread that renders the capture, which also drains every
    tap's loudness after each piece: the taps run no threads of their own, and what a tap holds
    does not grow with the length of the capture beyond its 100 ms frames and one float per
    spectrum frame. Feeding never changes the audio.
*/
class SlotTaps : public ChainTaps
{
public:
    class Tap;

    /** One slot of the chain as the taps see it. */
    struct Entry
    {
        int slot = 0;
        juce::String name;
        bool bypassed = false;
        int latency = 0;    // the slot's own latency; 0 when bypassed, empty or negative
        int afterTap = -1;  // the tap fed with this slot's output; -1 when bypassed
        int beforeTap = 0;  // the tap that measures this slot's input
    };

    SlotTaps();
    ~SlotTaps() override;

    // the rendering thread, before the clip's first measured block -------------------------
    /** Rebuilds the taps for the chain as it is now: an input tap, then one per slot that is
        not bypassed, each delayed by the latency of the measured slots up to it. */
    void build (const RackChain& chain, double sampleRate, int channels, double seconds);

    // the rendering thread, from inside RackChain::process: never allocates ----------------
    void tapInput (juce::AudioBuffer<float>& piece) override;
    void tapSlot (int slotIndex, juce::AudioBuffer<float>& piece) override;

    // the rendering thread, after the last block -------------------------------------------
    /** One object per slot of the chain, in chain order: what it changed in level, spectrum,
        side spectrum and tail; a bypassed slot carries only its index, name and bypass. */
    juce::var report();

    // the rendering thread ------------------------------------------------------------------
    const std::vector<Entry>& getEntries() const noexcept { return entries; }
    int getTapCount() const noexcept { return (int) taps.size(); }
    /** Samples each tap analyses for spectra and loudness. */
    juce::int64 getMeasuredLength() const noexcept { return measuredLength; }
    /** Samples of that tap's stream before its analysis window; -1 for no such tap. */
    juce::int64 getSkipSamples (int tapIndex) const noexcept;

    SlotTaps (const SlotTaps&) = delete;
    SlotTaps& operator= (const SlotTaps&) = delete;

private:
    void addTap (double sampleRate, int channels, double seconds, juce::int64 delay);
    void feed (Tap& tap, const juce::AudioBuffer<float>& block);

    std::vector<std::unique_ptr<Tap>> taps;
    std::vector<Entry> entries;
    juce::int64 measuredLength = 0;
    juce::AudioBuffer<float> side { 1, 0 }; // reused for the side signal; only grows
};
} // namespace morlex
