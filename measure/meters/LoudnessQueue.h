#pragma once

#include "measure/meters/GatedLoudness.h"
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
    FIFO and counts clipped samples on the way; a worker thread ("Morlex Meters") hands the
    queue to libebur128 every 20 ms, and readers drain what is left before they read. A queue
    whose feeder drains it after every piece (a capture render, a slot tap) holds one piece and
    runs no worker. libebur128 is touched only under the queue's spin lock and never on the
    audio thread, and a block that holds a sample that is not finite never reaches it: one
    NaN would stop every figure for good. The integrated loudness is gated here on libebur128's
    own 400 ms blocks, read as they close: its histogram would round every block to a tenth of
    a LU, which at high rates moves a steady tone by 0.05. A slot tap of a capture owns one of
    these directly.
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

    /** Who empties the FIFO, and so how much it holds. */
    enum class Drain
    {
        /** A worker every 20 ms, for audio-thread feeds: the FIFO holds what a stalled worker
            leaves behind, 8 s, yet at most workerQueueBytes however high the rate. */
        worker,
        /** The feeding thread itself, after every piece: the FIFO holds feederQueueFrames, a
            longer piece is pushed and drained in parts, and no worker runs. Never the audio thread. */
        feeder
    };

    static constexpr double workerQueueSeconds = 8.0;
    static constexpr std::size_t workerQueueBytes = 4u << 20; // 1.4 s at 384 kHz in stereo
    static constexpr int feederQueueFrames = 8192;
    /** Frames after a join over which the true peak reads the samples themselves: longer than
        the reach of libebur128's oversampling filter (13 frames at 4x, 25 at 2x). */
    static constexpr int joinSettleFrames = 64;

    LoudnessQueue();
    ~LoudnessQueue();

    // the preparing thread, while the audio thread stays out ------------------------------
    /** A new libebur128 state and FIFO, and a worker unless the feeder drains it; without a
        state (creation failed or the pages were refused) the queue takes nothing and runs no worker. */
    void prepare (double sampleRate, int channels, Figures figures = Figures::all, Drain drain = Drain::worker);
    /** Stops the worker and frees everything. */
    void release();

    // audio thread: wait-free (a feeder-drained queue drains on its feeder's thread) --------
    /** Queues the block interleaved (missing channels as zeros) and counts clipping. A block
        that does not fit in a worker's FIFO, or that holds NaN or infinity, is left out whole;
        its clipping still counts. */
    void pushSamples (const juce::AudioBuffer<float>& block) noexcept;

    // worker or reader threads -------------------------------------------------------------
    void drainFifo();
    void discardQueued();
    /** A fresh libebur128 state and zero clip counters; queued samples go to the new state. */
    void resetLoudness();
    /** The next frames pushed follow a join in the audio (the start of a capture, or audio not
        played in a row): over the first joinSettleFrames of them the true peak reads their
        samples, not the oversampling filter, which rings on the step the join makes and would
        report a peak that never played. Feeder-drained queues only; it drains on this thread. */
    void markJoin();
    /** Pauses or resumes the worker (it then waits until woken). */
    void setWorkerEnabled (bool enabled);
    /** The figures of what has been drained so far (callers drain first for current ones). */
    Readings readLoudness();
    ClipReading clipReading() const noexcept;

    /** Samples (all channels) the FIFO holds at most; 0 while unprepared. */
    int capacity() const noexcept { return storage.empty() ? 0 : fifo.getTotalSize() - 1; }
    bool hasWorker() const noexcept { return worker != nullptr; }

    LoudnessQueue (const LoudnessQueue&) = delete;
    LoudnessQueue& operator= (const LoudnessQueue&) = delete;

private:
    void stopWorker();
    void destroyState() noexcept;
    bool createState() noexcept;
    void clipRule (int channel, float x, juce::int64& clipped, juce::int64& runs) noexcept;
    void pushPiece (const juce::AudioBuffer<float>& block, int from, int count, bool queued) noexcept;
    /** A new state starts its blocks over; under the lock. */
    void restartBlocks() noexcept;
    /** Takes the peaks of the frames just handed to libebur128 (lock held). */
    void notePeaks (int frames) noexcept;

    ebur128_state* state = nullptr;
    GatedLoudness gated;          // the state's gating blocks so far
    juce::int64 framesAdded = 0;  // frames the state has been given
    juce::int64 blockStep = 4800; // frames per 100 ms, as libebur128 counts them
    int modes = 0;
    bool countClipping = true;
    Drain drainedBy = Drain::worker;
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
    std::vector<double> peaks;  // per channel: true peak since the reset, settled joins read as samples
    int settleFrames = 0;       // frames still to be read as samples after a join
    bool stateFresh = false;    // the state has measured nothing since it was made
    std::atomic<juce::int64> clippedSamples { 0 }, countedSamples { 0 }, flatTopRuns { 0 };
    std::atomic<bool> clearRuns { false };

    friend class Meters::Worker;
};
} // namespace morlex
