#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <mutex>

namespace morlex
{
/**
    The rack's meters: an input side and an output side, each fed by the audio thread around
    the chain, configured and switched on and off by the message thread. One per
    RackProcessor.

    This build keeps only what the processor relies on: the configuration, the frame phase,
    the on/off switch and the latency shown with the report. The analysis itself (loudness,
    spectrum, dynamics, stereo image, the analysers' worker threads and the mono ring) is not
    built yet: pushInput and pushOutput take the blocks and measure nothing.
*/
class Meters final
{
public:
    /** How one side starts and how prepare sizes it. */
    struct SideSettings
    {
        double sampleRate = 48000.0;
        int channels = 2;
        int spectrumSize = 4096;
        int slowHops = 30, slowHopSize = 4800; // the 3 s history in 100 ms hops
        int fastHops = 60, fastHopSize = 2400; // the 3 s history in 50 ms hops
    };

    /** As the processor makes them: a window of 3 s at 48000 Hz, 2 channels, switched on. */
    Meters (int windowSeconds, double sampleRate, int channels, int framePhase, bool active);

    /** A phase from 0 to 2047 out of a process-wide counter, so that the racks of one process
        do not compute their spectrum frames on the same block. Any thread. */
    static int nextFramePhase() noexcept;

    // message thread, or the host's thread of prepareToPlay
    void prepare (double sampleRate, int channels, int windowSeconds, bool staggered);

    // message thread
    void setActive (bool shouldBeActive);

    // audio thread: never blocks, never fails
    void pushInput (const juce::AudioBuffer<float>& buffer) noexcept;
    void pushOutput (const juce::AudioBuffer<float>& buffer) noexcept;

    // any thread
    void setLatencySamples (int samples) noexcept;
    int getLatencySamples() const noexcept { return latencySamples.load(); }
    bool isActive() const noexcept { return active.load(); }
    int getFramePhase() const noexcept { return framePhase; }
    SideSettings inputSettings() const;
    SideSettings outputSettings() const;

private:
    static SideSettings sideFor (double sampleRate, int channels, int windowSeconds);

    mutable std::mutex lock; // configuration; never taken by the audio thread
    SideSettings inputSide, outputSide;
    int windowSeconds = 3;
    bool staggered = false;
    const int framePhase;
    std::atomic<bool> active;
    std::atomic<int> latencySamples { 0 };
    std::atomic<int> lastInputLength { 0 };

    JUCE_DECLARE_NON_COPYABLE (Meters)
};
} // namespace morlex
