#pragma once

#include "measure/meters/PageBuffer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace morlex
{
/**
    The rack's two-sided live analyser: the input side takes each block before the chain, the
    output side the same block after it. Each side measures loudness and true peak, the
    spectrum and its resonances, level, dynamics, onsets, clipping and the stereo image; the
    report reads both sides at once. One lives in the rack processor for the live rack; every
    private chain copy that renders captures owns another, fed by its render thread.

    The audio thread never waits here: it tries each lock once and drops what it cannot hand
    over. Configuration and switching off wait at most 200 ms for it to leave. Every
    configuration, reset and buffer-reusing switch-on raises a generation counter, and data
    of an older generation is never read.
*/
class Meters final
{
public:
    class Analyser;
    class LoudnessQueue;
    class Worker;
    class Spectrum;
    class History;
    class OnsetDetector;
    class BlockLoudness;
    class SideWorker;
    struct Reading;
    struct Resonance;

    enum class Side
    {
        input,
        output
    };

    /** Who feeds the meters, and so who drains their loudness queues. */
    enum class Feed
    {
        /** The host's audio thread (the live rack): a worker per side drains its queue. */
        audioThread,
        /** The thread that renders a capture through a chain copy, which drains the queues
            after every block itself: they hold one block, run no worker, and no mono ring is
            kept, as nothing reads a copy's recent input. Off the message thread, and when the
            meters are made with SideThreads::own, each side is measured on a thread of its own
            beside the render, in the order it was fed (SideWorker); every call that reads or
            changes the sides waits for them first. */
        renderThread
    };

    /** Whether render-fed meters measure each side on a thread of its own beside the render
        (the capture's owner decides, by its share of the cores) or on the render thread alone. */
    enum class SideThreads
    {
        none,
        own
    };

    /** Unconfigured and switched on; the frame phase is drawn from nextFramePhase. */
    explicit Meters (Feed feed = Feed::audioThread, SideThreads sideThreads = SideThreads::none);
    ~Meters();

    // any thread -------------------------------------------------------------------------
    /** A phase from 0 to 2047 out of a process-wide counter, so that the meters of one process
        compute their spectrum frames at different sample positions. */
    static int nextFramePhase() noexcept;

    // the thread that prepares the processor or the chain copy --------------------------
    /** Live mode: stores the settings and re-allocates running meters. Staggered meters take
        their spectrum frames at this object's frame phase, apart from other meters' frames. */
    void prepare (double sampleRate, int channels, int windowSeconds, bool staggered);

    /** Capture mode for a clip of the given length: the window is its length in whole seconds. */
    void prepareForCapture (double sampleRate, int channels, double seconds);

    // message thread (live) or the capture render thread ---------------------------------
    /** Off frees the buffers and stops the workers (or pauses them while the audio thread
        stays inside); on allocates them again or reuses paused ones. */
    void setActive (bool shouldBeActive);

    /** Restarts every measurement. */
    void reset();

    /** Hands everything queued to the loudness measurement on the calling thread. */
    void drainBoth();

    /** Capture mode only: appends the side's current short-term loudness to its list. */
    void recordShortTerm (Side side);

    /** Capture mode only: the side's next sample follows a join the capture made (its start,
        or audio not played in a row), which is no part of the sound: no true peak is read
        across it (LoudnessQueue::markJoin). */
    void markJoin (Side side);

    /** The newest seconds (at most 4) of the input's channel mean, oldest first; zeros of the
        requested length while the meters are off (and always for render-fed meters); empty
        below 1 s. */
    void copyRecentMono (std::vector<float>& out, int seconds);

    /** The measure report of both sides as a JSON object. */
    juce::var report();

    // audio thread (or the capture render thread): wait-free, never allocates ------------
    void pushInput (const juce::AudioBuffer<float>& block) noexcept;
    void pushOutput (const juce::AudioBuffer<float>& block) noexcept;

    // any thread -------------------------------------------------------------------------
    /** The chain's latency, by which the output side's frames line up with the input's. */
    void setLatencySamples (int samples) noexcept;
    int getLatencySamples() const noexcept;
    bool isActive() const noexcept { return active.load(); }
    int getFramePhase() const noexcept { return framePhase; }

    /** The sample rate and channel count the sides measure at. After a configuration that could
        not wait for the audio thread these stay the old ones until the new ones are applied. */
    double getSampleRate() const;
    int getChannels() const;
    int getWindowSeconds() const;

    Meters (const Meters&) = delete;
    Meters& operator= (const Meters&) = delete;

private:
    struct Settings
    {
        double sampleRate = 48000.0;
        int channels = 2;
        int windowSeconds = 3;
        bool staggered = false;
        bool captureMode = false;
        double captureSeconds = 0.0;
    };

    void configureLocked (const Settings& wanted);
    void retryPendingLocked();
    void allocate();
    void releaseAll();
    bool waitForAudioThread (int milliseconds) const;
    int nextWaitMs() const noexcept { return lastWaitTimedOut ? 20 : 200; }
    void clearShortTermLists();
    Settings currentSettings() const;
    /** Side workers exist and this is not the message thread, which never waits for them. */
    bool sidesDeferred() const noexcept;
    /** Everything queued for the side workers is measured when this returns. */
    void flushSides();

    // report pieces, in MeasureReport.cpp
    juce::var sideReport (const Reading& reading) const;
    juce::var changeReport (const Reading& in, const Reading& out, int generation, bool captureMode) const;
    void addLoudnessDistribution (juce::DynamicObject& side, const Reading& reading,
                                  const std::vector<double>& shortTerm, double captureSeconds) const;

    std::unique_ptr<Analyser> input, output;
    const Feed feed;
    const SideThreads sideThreads;
    Settings settings;
    /** A configuration whose wait for the audio thread ran out, applied at the next chance. */
    std::optional<Settings> pending;
    const int framePhase;
    std::atomic<int> generation { 0 };
    std::atomic<int> inputGeneration { 0 };
    std::atomic<bool> active { true };
    bool inputPushActive = false; // audio thread only
    std::atomic<int> audioCallsInProgress { 0 };
    bool configured = false;
    bool holdingBuffers = false;
    bool lastWaitTimedOut = false;
    mutable std::mutex mutex; // configuration and switching; never taken by the audio thread
    juce::SpinLock monoLock;
    PageBuffer monoRing;
    std::size_t monoWrite = 0;
    // render-fed meters only, made and freed with the sides' buffers; after the sides
    std::unique_ptr<SideWorker> inputWorker, outputWorker;
};
} // namespace morlex
