#pragma once

#include "measure/meters/Meters.h"
#include "measure/meters/PageBuffer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <ebur128.h>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

namespace morlex
{
/**
    One side's EBU R128 measurement. The audio thread queues interleaved samples in a lock-free
    FIFO of 8 s and counts clipped samples on the way; a worker thread ("Morlex Meters") hands
    the queue to libebur128 every 20 ms, and readers drain what is left before they read.
    libebur128 is touched only under the queue's spin lock and never on the audio thread.
    A slot tap of a capture owns one of these directly.
*/
class Meters::LoudnessQueue final
{
public:
    /** The EBU figures; -infinity where nothing could be measured. */
    struct Readings
    {
        double momentary = -std::numeric_limits<double>::infinity();  // LUFS, last 400 ms
        double shortTerm = -std::numeric_limits<double>::infinity();  // LUFS, last 3 s
        double integrated = -std::numeric_limits<double>::infinity(); // LUFS, since the reset
        double range = 0.0;                                           // LU
        double truePeakDb = -std::numeric_limits<double>::infinity(); // dBTP
    };

    struct ClipReading
    {
        double hardClipRatio = 0.0; // share of samples at or above 0.999 in magnitude
        juce::int64 flatTopRuns = 0;
    };

    /** What the queue measures: everything, or only the integrated loudness (without the true
        peak's oversampling and the clip counts), for a measuring point that needs no more. */
    enum class Figures
    {
        all,
        integratedOnly
    };

    LoudnessQueue();
    ~LoudnessQueue();

    // the preparing thread, while the audio thread stays out ------------------------------
    /** A new libebur128 state, FIFO and worker; without a state (creation failed or the pages
        were refused) the queue takes nothing and runs no worker. */
    void prepare (double sampleRate, int channels, Figures figures = Figures::all);
    /** Stops the worker and frees everything. */
    void release();

    // audio thread: wait-free --------------------------------------------------------------
    /** Queues the block interleaved (missing channels as zeros) and counts clipping. A block
        that does not fit in the FIFO is left out whole; its clipping still counts. */
    void pushSamples (const juce::AudioBuffer<float>& block) noexcept;

    // worker or reader threads -------------------------------------------------------------
    void drainFifo();
    void discardQueued();
    /** A fresh libebur128 state and zero clip counters; queued samples go to the new state. */
    void resetLoudness();
    /** Pauses or resumes the worker (it then waits until woken). */
    void setWorkerEnabled (bool enabled);
    /** The figures of what has been drained so far (callers drain first for current ones). */
    Readings readLoudness();
    ClipReading clipReading() const noexcept;

    LoudnessQueue (const LoudnessQueue&) = delete;
    LoudnessQueue& operator= (const LoudnessQueue&) = delete;

private:
    void stopWorker();
    void destroyState() noexcept;
    bool createState() noexcept;
    void clipRule (int channel, float x, juce::int64& clipped, juce::int64& runs) noexcept;

    ebur128_state* state = nullptr;
    int modes = 0;
    bool countClipping = true;
    juce::SpinLock lock;
    int channels = 0;
    double sampleRate = 48000.0;
    std::unique_ptr<Worker> worker;
    juce::WaitableEvent wake;
    std::atomic<bool> workerEnabled { true };
    juce::AbstractFifo fifo { 1 };
    PageBuffer storage;
    std::vector<float> readBuffer;
    std::vector<int> runLength;
    std::vector<float> lastSample;
    std::atomic<juce::int64> clippedSamples { 0 }, countedSamples { 0 }, flatTopRuns { 0 };
    std::atomic<bool> clearRuns { false };

    friend class Meters::Worker;
};
} // namespace morlex
