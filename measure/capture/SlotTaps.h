#pragma once

#include "rack/chain/ChainTaps.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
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

    Built, fed and reported on the thread that renders the capture. Off the message thread a
    few workers (the capture's share of half the cores, see CaptureThreads) analyse the taps
    beside the render: each offered block is copied into its tap's queue, and
    when a queue is full the rendering thread analyses that tap itself. On the message thread,
    or with no workers, each block is analysed as it is offered. Either way a tap's blocks are
    analysed in order by one thread at a time, so the report is the same. What a tap holds does
    not grow with the length of the capture beyond its 100 ms frames and one float per spectrum
    frame. Feeding never changes the audio.
*/
class SlotTaps : public ChainTaps
{
public:
    class Tap;
    class Workers;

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

    /** The capture's share of threads for its taps (CaptureThreads::taps). */
    static int defaultWorkerCount() noexcept;

    /** With at most maxWorkers threads analysing the taps beside the render. */
    explicit SlotTaps (int maxWorkers = defaultWorkerCount());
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
        side spectrum and tail; a bypassed slot carries only its index, name and bypass.
        Finishes the analysis of every queued block and stops the workers first. */
    juce::var report();

    // the rendering thread ------------------------------------------------------------------
    /** The render fell behind real time and was raised: the workers follow it, now and after
        the next build. */
    void raiseWorkers() noexcept;
    /** A render that ends without a report (cancelled) stops the workers on its own thread,
        so that whoever frees the taps later does not wait for them; what they left is dropped. */
    void stopWorkers();

    // the rendering thread ------------------------------------------------------------------
    const std::vector<Entry>& getEntries() const noexcept { return entries; }
    int getTapCount() const noexcept { return (int) taps.size(); }
    /** Samples each tap analyses for spectra and loudness. */
    juce::int64 getMeasuredLength() const noexcept { return measuredLength; }
    /** Samples of that tap's stream before its analysis window; -1 for no such tap. */
    juce::int64 getSkipSamples (int tapIndex) const noexcept;
    /** Threads analysing the taps now; 0 when each block is analysed as it is offered. */
    int getWorkerCount() const noexcept;

    SlotTaps (const SlotTaps&) = delete;
    SlotTaps& operator= (const SlotTaps&) = delete;

private:
    void addTap (double sampleRate, int channels, double seconds, juce::int64 delay);
    void offer (Tap& tap, const juce::AudioBuffer<float>& block);
    bool helpOnce() noexcept;
    void finishAnalysis();

    const int maxWorkers;
    std::vector<std::unique_ptr<Tap>> taps;
    std::vector<Entry> entries;
    juce::int64 measuredLength = 0;
    std::unique_ptr<Workers> workers; // after taps: stopped before they go
    std::atomic<bool> raiseWanted { false };
};
} // namespace morlex
