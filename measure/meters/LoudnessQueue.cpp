/*
 * Carries samples from the feeding thread through a FIFO into libebur128 and gathers the loudness,
 * peak and clipping figures. pushSamples counts clipping and writes whole pieces; drainFifo,
 * called by the worker, a reader or the feeder, hands them on in steps that end on gating-block
 * boundaries, filling the gated loudness and the peaks that readLoudness reports. The spin lock
 * guards the library state and the reading end of the FIFO, while the clip counters are atomics.
 * prepare comes before any push, and resetLoudness before markJoin, because a reset cancels the
 * settling.
 */
#include "measure/meters/LoudnessQueue.h"

#include "platform/ThreadPriority.h"
#include "rack/chain/SampleChecks.h"

#include <ebur128.h>

#include <cmath>

namespace morlex
{
/** Drains its queue into libebur128 every 20 ms, or sleeps until woken while paused. */
class Meters::Worker final : public juce::Thread
{
public:
    explicit Worker (LoudnessQueue& owner) : juce::Thread ("Morlex Meters"), queue (owner) {}
    ~Worker() override = default;

    void run() override
    {
        // A worker started from a real-time thread would inherit its scheduling; a refusal
        // leaves it as it is.
        setThreadPriorityNormal();
        while (! threadShouldExit())
        {
            const auto enabled = queue.workerEnabled.load();
            if (enabled)
                queue.drainFifo();
            // A paused worker waits without a timeout. The event keeps a signal sent between the
            // load above and this wait, so a resume in that gap is not lost.
            queue.wake.wait (enabled ? 20 : -1);
        }
    }

private:
    LoudnessQueue& queue;
};

namespace
{
constexpr int allModes = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA
                         | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;
// The histogram keeps the integrated figure computed as with every mode.
constexpr int integratedModes = EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM;
constexpr int readFrames = 8192;

bool allFinite (const juce::AudioBuffer<float>& block) noexcept { return ! samples::containsNonFinite (block); }

/** Frames from..from+count of the block, interleaved into count x channels floats; channels the
    block lacks are zeros. */
void interleave (const juce::AudioBuffer<float>& block, int from, int count, int channels, float* out) noexcept
{
    const auto have = juce::jmin (block.getNumChannels(), channels);
    // Plain stereo gets its own loop without the per-sample test for a missing channel.
    if (channels == 2 && have == 2)
    {
        const auto* l = block.getReadPointer (0, from);
        const auto* r = block.getReadPointer (1, from);
        for (int i = 0; i < count; ++i)
        {
            out[2 * i] = l[i];
            out[2 * i + 1] = r[i];
        }
        return;
    }
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* x = ch < have ? block.getReadPointer (ch, from) : nullptr;
        for (int i = 0; i < count; ++i)
            out[i * channels + ch] = x != nullptr ? x[i] : 0.0f;
    }
}

/** Frames the FIFO holds for a queue drained this way. */
std::size_t queueFrames (Meters::LoudnessQueue::Drain drain, double rate, int channels)
{
    using Queue = Meters::LoudnessQueue;
    if (drain == Queue::Drain::feeder)
        return (std::size_t) Queue::feederQueueFrames;
    // Time or bytes, whichever is less: stereo at 48 kHz gets 384000 frames by time, while at 96
    // kHz the byte limit of 524288 frames is below the 768000 that 8 s would take. Needs channels
    // above zero, which prepare has checked through createState.
    const auto byTime = (std::size_t) std::trunc (Queue::workerQueueSeconds * rate);
    const auto byBytes = Queue::workerQueueBytes / ((std::size_t) channels * sizeof (float));
    return juce::jmax ((std::size_t) 1, juce::jmin (byTime, byBytes));
}
} // namespace

Meters::LoudnessQueue::LoudnessQueue() = default;

Meters::LoudnessQueue::~LoudnessQueue() { release(); }

// Call this without holding the lock: the worker may be waiting for it in drainFifo and could then
// not finish.
void Meters::LoudnessQueue::stopWorker()
{
    if (worker == nullptr)
        return;
    worker->signalThreadShouldExit();
    // The worker sleeps on this event and not on the thread's own, so a paused one would not
    // notice the exit request without the signal.
    wake.signal();
    worker->stopThread (2000);
    worker.reset();
}

void Meters::LoudnessQueue::destroyState() noexcept
{
    if (state != nullptr)
        ebur128_destroy (&state);
    state = nullptr;
}

// Any old state must be destroyed first, since the pointer is overwritten. The negated comparison
// also turns away a NaN rate, and the upper limit keeps the rate within a 32-bit unsigned long.
bool Meters::LoudnessQueue::createState() noexcept
{
    restartBlocks();
    if (channels <= 0 || ! (sampleRate >= 1.0) || sampleRate > 4.0e9)
        return false;
    state = ebur128_init ((unsigned int) channels, (unsigned long) sampleRate, (int) modes);
    stateFresh = state != nullptr;
    return state != nullptr;
}

void Meters::LoudnessQueue::restartBlocks() noexcept
{
    gated.clear();
    framesAdded = 0;
    // libebur128 closes a gating block every 100 ms of its own rounding, from 400 ms on.
    blockStep = sampleRate >= 1.0 && sampleRate <= 4.0e9 ? juce::jmax ((juce::int64) 1, ((juce::int64) sampleRate + 5) / 10) : 1;
}

void Meters::LoudnessQueue::prepare (double rate, int channelCount, Figures figures, Drain drain)
{
    stopWorker();
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        destroyState();
        modes = figures == Figures::integratedOnly ? integratedModes : allModes;
        countClipping = figures == Figures::all;
        drainedBy = drain;
        channels = channelCount;
        sampleRate = rate;
        runLength.assign ((size_t) juce::jmax (0, channelCount), 0);
        lastSample.assign ((size_t) juce::jmax (0, channelCount), 0.0f);
        peaks.assign ((size_t) juce::jmax (0, channelCount), 0.0);
        settleFrames = 0;
        clippedSamples = 0;
        countedSamples = 0;
        flatTopRuns = 0;
        clearRuns = false;

        if (! createState())
            return;

        // AbstractFifo holds one item less than its size, hence the extra slot: a stereo feeder
        // queue has 16385 slots for 16384 samples. The total must also fit the int the FIFO counts
        // in.
        const auto slots = (std::size_t) channels * queueFrames (drain, sampleRate, channels) + 1;
        if (slots > (std::size_t) std::numeric_limits<int>::max() || ! storage.assignZeros (slots))
        {
            // Without the queue's pages there is nothing to measure: no state, no worker.
            storage.release();
            destroyState();
            fifo.setTotalSize (1);
            return;
        }
        fifo.setTotalSize ((int) slots);
        readBuffer.assign ((size_t) channels * readFrames, 0.0f);
    }
    if (drain == Drain::feeder)
        return;
    // Started only after the lock is released and with state, storage and read buffer complete, as
    // the worker drains at once.
    worker = std::make_unique<Worker> (*this);
    worker->startThread();
}

void Meters::LoudnessQueue::release()
{
    stopWorker();
    const juce::SpinLock::ScopedLockType guard (lock);
    destroyState();
    storage.release();
    fifo.setTotalSize (1);
    readBuffer = {};
    runLength = {};
    lastSample = {};
    peaks = {};
    settleFrames = 0;
}

void Meters::LoudnessQueue::clipRule (int channel, float x, juce::int64& clipped, juce::int64& runs) noexcept
{
    auto& run = runLength[(size_t) channel];
    auto& last = lastSample[(size_t) channel];
    if (std::abs (x) >= 0.999f)
    {
        ++clipped;
        // A run grows only while neighbours are equal to within 1e-6, and it is counted once, at
        // its fourth sample: six samples of 1.0 add six clipped samples and one run. Run length
        // and last sample outlive the call, so a run may cross blocks.
        run = (run > 0 && std::abs (x - last) <= 1.0e-6f) ? run + 1 : 1;
        if (run == 4)
            ++runs;
    }
    else
    {
        run = 0;
    }
    last = x;
}

void Meters::LoudnessQueue::pushSamples (const juce::AudioBuffer<float>& block) noexcept
{
    if (storage.empty())
        return;
    // The run lengths belong to the pushing thread, so resetLoudness only raises a flag and the
    // clearing happens here.
    if (clearRuns.exchange (false))
        std::fill (runLength.begin(), runLength.end(), 0);

    const auto n = block.getNumSamples();
    const auto finite = allFinite (block);
    // A worker's queue takes the block whole or not at all, as this thread may not drain. A
    // non-finite block goes along only to have its clipping counted.
    if (drainedBy == Drain::worker || ! finite || channels <= 0)
    {
        pushPiece (block, 0, n, finite);
        return;
    }

    // The feeder drains what does not fit, in parts of what the FIFO holds.
    const auto most = juce::jmax (1, capacity() / channels);
    for (int from = 0; from < n; from += most)
    {
        const auto count = juce::jmin (most, n - from);
        if ((juce::int64) channels * count > fifo.getFreeSpace())
            drainFifo();
        pushPiece (block, from, count, true);
    }
}

void Meters::LoudnessQueue::pushPiece (const juce::AudioBuffer<float>& block, int from, int count, bool queue) noexcept
{
    const auto c = channels;
    const auto shared = juce::jmin (block.getNumChannels(), c, (int) runLength.size());
    const auto wanted = (juce::int64) c * count;
    // All or nothing: a partial write could leave the FIFO off a frame boundary and swap channels
    // from then on.
    const auto fits = queue && wanted > 0 && wanted <= fifo.getFreeSpace();

    juce::int64 clipped = 0, runs = 0;
    if (countClipping)
        for (int i = from; i < from + count; ++i)
            for (int ch = 0; ch < shared; ++ch)
                clipRule (ch, block.getReadPointer (ch)[i], clipped, runs);

    if (fits)
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToWrite ((int) wanted, start1, size1, start2, size2);
        auto* const slots = storage.data();
        // The frames that fit before the FIFO's end, the one that straddles it sample by
        // sample, then the rest from the FIFO's start.
        const auto direct = juce::jmin (count, size1 / c);
        interleave (block, from, direct, c, slots + start1);
        if (direct < count)
        {
            // Samples of the straddling frame that still fit before the end. In stereo with size1
            // = 5 and four frames, two are written directly, the third puts its left sample in the
            // last slot and its right at the start, and the fourth follows one slot later.
            const auto tail = size1 - direct * c;
            const auto i = from + direct;
            for (int ch = 0; ch < c; ++ch)
            {
                const auto x = ch < block.getNumChannels() ? block.getReadPointer (ch)[i] : 0.0f;
                slots[ch < tail ? start1 + direct * c + ch : start2 + (ch - tail)] = x;
            }
            interleave (block, i + 1, count - direct - 1, c, slots + start2 + (c - tail));
        }
        fifo.finishedWrite (size1 + size2);
    }

    // Summed locally first, so the shared atomics are touched once per piece and not per sample.
    clippedSamples += clipped;
    flatTopRuns += runs;
    countedSamples += (juce::int64) count * shared;
}

void Meters::LoudnessQueue::drainFifo()
{
    // The FIFO allows one reader at a time; the lock lets the worker and reader threads take turns
    // in that role.
    const juce::SpinLock::ScopedLockType guard (lock);
    if (state == nullptr || channels <= 0)
        return;

    // Taken once, so samples pushed during the drain wait for the next one and the loop cannot
    // chase a busy writer.
    auto remaining = fifo.getNumReady();
    const auto* const slots = storage.data();
    while (remaining > 0 && ! juce::Thread::currentThreadShouldExit())
    {
        // Up to the next 100 ms at most, so that every gating block is read as it closes.
        const auto toBlock = blockStep - framesAdded % blockStep;
        auto take = (int) juce::jmin ((juce::int64) juce::jmin ((int) readBuffer.size(), remaining), toBlock * channels);
        // Ends the chunk with the settling, so that one call of notePeaks does not mix frames from
        // both sides of that limit.
        if (settleFrames > 0)
            take = juce::jmin (take, settleFrames * channels);
        take -= take % channels;
        // Less than a whole frame is left; going on would loop without progress.
        if (take == 0)
            break;

        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToRead (take, start1, size1, start2, size2);
        std::copy (slots + start1, slots + start1 + size1, readBuffer.begin());
        std::copy (slots + start2, slots + start2 + size2, readBuffer.begin() + size1);
        fifo.finishedRead (size1 + size2);
        const auto frames = (size1 + size2) / channels;
        ebur128_add_frames_float (state, readBuffer.data(), (size_t) frames);
        stateFresh = false;
        notePeaks (frames);
        remaining -= size1 + size2;
        framesAdded += frames;
        // The momentary loudness now is that of the block that just closed, computed alike.
        double closed = 0.0;
        // The first block closes after four steps, 19200 frames at 48 kHz, and another follows at
        // every step, each overlapping the one before by 300 ms.
        if (framesAdded % blockStep == 0 && framesAdded >= 4 * blockStep
            && ebur128_loudness_momentary (state, &closed) == EBUR128_SUCCESS)
            gated.add (closed);
    }
}

void Meters::LoudnessQueue::notePeaks (int frames) noexcept
{
    // The true-peak mode is several bits, one of them shared with the integrated mode, so the
    // whole mask is compared; a test for non-zero would pass in both.
    if ((modes & EBUR128_MODE_TRUE_PEAK) != EBUR128_MODE_TRUE_PEAK)
        return;
    const bool settling = settleFrames > 0;
    for (int ch = 0; ch < channels && ch < (int) peaks.size(); ++ch)
    {
        double value = 0.0;
        // Both calls cover only the frames of the latest add, so this must run after every add or
        // a peak is missed. The maximum is kept here because the library's own would include the
        // ringing after a join.
        const auto read = settling ? ebur128_prev_sample_peak (state, (unsigned int) ch, &value)
                                   : ebur128_prev_true_peak (state, (unsigned int) ch, &value);
        if (read == EBUR128_SUCCESS)
            peaks[(size_t) ch] = juce::jmax (peaks[(size_t) ch], value);
    }
    settleFrames -= juce::jmin (settleFrames, frames);
}

void Meters::LoudnessQueue::markJoin()
{
    if (drainedBy != Drain::feeder)
        return;
    // Audio from before the join is drained first, so the settling frames are spent on what
    // follows. drainFifo takes the lock itself and the spin lock is not re-entrant, hence the
    // order.
    drainFifo();
    const juce::SpinLock::ScopedLockType guard (lock);
    settleFrames = joinSettleFrames;
}

void Meters::LoudnessQueue::discardQueued()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    const auto ready = fifo.getNumReady();
    if (ready > 0)
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        // Empties the queue by moving only the read position, so a push may run at the same time;
        // resetting the FIFO would also move the writer's.
        fifo.prepareToRead (ready, start1, size1, start2, size2);
        fifo.finishedRead (size1 + size2);
    }
}

void Meters::LoudnessQueue::resetLoudness()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    // A state that has measured nothing is as new: kept, rather than freed and made again (at
    // high rates its buffers are megabytes, and a capture resets right after it prepared).
    if (! (stateFresh && state != nullptr))
    {
        destroyState();
        // Empty storage means the queue is unprepared or released, and then it stays without a
        // state.
        if (! storage.empty())
            createState();
    }
    std::fill (peaks.begin(), peaks.end(), 0.0);
    settleFrames = 0;
    clippedSamples = 0;
    countedSamples = 0;
    flatTopRuns = 0;
    clearRuns = true;
}

void Meters::LoudnessQueue::setWorkerEnabled (bool enabled)
{
    // Only a change from paused to running needs the signal; a running worker sees a pause on its
    // next pass, at most about 20 ms later.
    if (workerEnabled.exchange (enabled) != enabled && enabled)
        wake.signal();
}

Meters::LoudnessQueue::Readings Meters::LoudnessQueue::readLoudness()
{
    Readings readings;
    const juce::SpinLock::ScopedLockType guard (lock);
    // Figures that cannot be read keep their defaults. With integratedOnly the short-term and
    // range calls fail and no peaks are gathered.
    if (state == nullptr)
        return readings;

    double value = 0.0;
    if (ebur128_loudness_momentary (state, &value) == EBUR128_SUCCESS)
        readings.momentary = value;
    if (ebur128_loudness_shortterm (state, &value) == EBUR128_SUCCESS)
        readings.shortTerm = value;
    readings.integrated = gated.integrated();
    if (ebur128_loudness_range (state, &value) == EBUR128_SUCCESS)
        readings.range = value;

    double peak = 0.0;
    for (const auto p : peaks)
        peak = juce::jmax (peak, p);
    // Silence stays at -infinity; a peak of 0.5 gives about -6.02.
    if (peak > 0.0)
        readings.truePeakDb = 20.0 * std::log10 (peak);
    return readings;
}

Meters::LoudnessQueue::ClipReading Meters::LoudnessQueue::clipReading() const noexcept
{
    ClipReading reading;
    // Needs no lock, as the counters are atomics. Before anything is counted the ratio is 0, and
    // 48 clipped of 96000 samples gives 0.0005.
    const auto counted = countedSamples.load();
    reading.hardClipRatio = counted > 0 ? (double) clippedSamples.load() / (double) counted : 0.0;
    reading.flatTopRuns = flatTopRuns.load();
    return reading;
}
} // namespace morlex
