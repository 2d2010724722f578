/*
 * Records the playing input into a ring and cuts its latest stretch out as a Clip. push appends
 * blocks on the audio thread and notes a TransportPoint where the host's position departs from the
 * one predicted from the block before; snapshot copies the samples up to the last sound and shifts
 * those points to the clip's start. Frames are numbered by a running total that does not wrap with
 * the ring: frame k lies at k % capacity, and points and lastSoundTotal use the same numbering.
 * The plain fields have no lock of their own, so prepare and snapshot set their flag first and
 * then wait for pushesInProgress to reach 0.
 */
#include "rack/chain/InputHistory.h"

#include <cmath>

namespace morlex
{
namespace
{
using Position = juce::AudioPlayHead::PositionInfo;

constexpr int audioThreadWaitMs = 200;
constexpr double silenceKeptSeconds = 3.0;

/** Counts a push as in progress for as long as it runs. */
struct InProgress
{
    // Tied to scope so that the count also drops on each early return of push.
    explicit InProgress (std::atomic<int>& counterToUse) noexcept : counter (counterToUse) { ++counter; }
    ~InProgress() { --counter; }
    std::atomic<int>& counter;
};

double rmsOf (const float* samples, int frames) noexcept
{
    // frames must be above 0 because of the division; push turns empty blocks away before it gets
    // here.
    double sum = 0.0;

    for (int i = 0; i < frames; ++i)
        sum += (double) samples[i] * (double) samples[i];

    return std::sqrt (sum / frames);
}

/** Whether a part is known on one side only, or known on both and further apart than tolerance.
    A value that is not finite never matches. */
template <typename T>
bool partMoved (const juce::Optional<T>& predicted, const juce::Optional<T>& actual, double tolerance) noexcept
{
    if (predicted.hasValue() != actual.hasValue())
        return true;

    if (! actual.hasValue())
        return false;

    const auto a = (double) *actual, p = (double) *predicted;
    return ! std::isfinite (a) || ! std::isfinite (p) || std::abs (a - p) > tolerance;
}

/** Copies count frames of the ring, from ring position from, into the clip, wrapping at the end. */
void copyOutOfRing (const juce::AudioBuffer<float>& ring, juce::int64 from, juce::AudioBuffer<float>& out, int count)
{
    // from must lie inside the ring and count must not exceed its length, as one wrap is all this
    // handles. With a ring of 1000, from 900 and count 300, it copies 100 frames, then 200 from
    // the start.
    const auto ringLength = ring.getNumSamples();
    const auto first = (int) juce::jmin ((juce::int64) count, ringLength - from);

    for (int channel = 0; channel < 2; ++channel)
    {
        out.copyFrom (channel, 0, ring, channel, (int) from, first);

        if (first < count)
            out.copyFrom (channel, first, ring, channel, 0, count - first);
    }
}
} // namespace

void InputHistory::prepare (double rate)
{
    const std::lock_guard<std::mutex> hold (mutex);

    if (! (rate > 0.0))
    {
        prepared = false;
        return;
    }

    // Covers a host that prepares again at the same rate, and a return to that rate after being
    // switched off: the recording stays and only the flag is set.
    if (rate == sampleRate.load() && capacity.load() >= 1)
    {
        prepared = true;
        return;
    }

    // Cleared before the wait: a push counts itself before it reads the flag, so it either sees
    // false and leaves, or is seen by the wait. If the wait times out, recording stays off until a
    // later prepare succeeds.
    prepared = false;

    if (! waitForAudioThread (audioThreadWaitMs))
        return;

    // At 48000 Hz this is 1,440,000 frames.
    const auto frames = juce::jmax ((juce::int64) 1, (juce::int64) std::llround (rate * historySeconds));

    if (ring.getNumChannels() != 2 || ring.getNumSamples() != frames)
        ring.setSize (2, (int) frames);

    if (! ring.hasBeenCleared())
        ring.clear();

    framesWritten = 0;
    lastSoundTotal = 0;
    pointCount = 0;
    silentRun = 0;
    running = false;
    expectedPosition = -1;
    lastPointTempo = 0.0;
    lastBlock = TransportPoint();
    lastBlockLength = 0;
    capacity = frames;
    sampleRate = rate;
    threshold = 1.0e-3;
    // Set last, so that a push that reads true also sees all the values stored above.
    prepared = true;
}

void InputHistory::push (const juce::AudioBuffer<float>& block, bool playing, double blockTempo,
                         juce::int64 samplePosition, const Position* position) noexcept
{
    // Has to come before the flags are read; the other way round, prepare or snapshot could find a
    // count of 0 while this push was about to write.
    const InProgress inProgress (pushesInProgress);

    if (! prepared.load())
        return;

    if (frozen.load() || ! playing)
    {
        // What is recorded next does not follow on from the last frame in the ring, so it must
        // start a new point.
        running = false;
        return;
    }

    const int frames = block.getNumSamples();
    const int channels = block.getNumChannels();

    if (frames <= 0 || channels <= 0)
        return;

    // Kept aside because the next line replaces it with the prediction for the following block.
    // The update comes before the silence check, so the prediction keeps up while silence is being
    // dropped.
    const auto expectedBefore = expectedPosition;
    expectedPosition = samplePosition >= 0 ? samplePosition + frames : -1;

    const double rate = sampleRate.load (std::memory_order_relaxed);
    double level = 0.0;

    if (! block.hasBeenCleared())
    {
        const double left = rmsOf (block.getReadPointer (0), frames);
        // A mono block counts as two equal channels, so its level is its own RMS and not 3 dB
        // less.
        const double right = channels > 1 ? rmsOf (block.getReadPointer (1), frames) : left;
        level = std::sqrt ((left * left + right * right) * 0.5);
    }

    const bool silent = level < threshold;

    if (silent)
    {
        // Recording stops 3 s into a silence and starts again with the next sound.
        if (! running || (double) (silentRun + frames) > silenceKeptSeconds * rate)
        {
            // Silence before the first sound is left out as well. At 48000 Hz the limit is 144,000
            // frames: with blocks of 512, 281 silent ones (143,872) are kept and the 282nd stops
            // the recording.
            running = false;
            return;
        }

        silentRun += frames;
    }
    else
    {
        silentRun = 0;
    }

    const TransportPoint current { 0, samplePosition, blockTempo, position != nullptr ? *position : Position() };

    if (startsNewPoint (current, expectedBefore, rate))
    {
        const double pointTempo = blockTempo > 0.0 ? blockTempo : 0.0;
        auto& point = points[(size_t) (pointCount % transportSlots)];
        point = current;
        // Taken before the samples are appended, so the point names the block's first frame.
        point.offset = framesWritten.load (std::memory_order_relaxed);
        point.tempo = pointTempo;
        ++pointCount;
        lastPointTempo = pointTempo;
    }

    running = true;
    lastBlock = current;
    lastBlockLength = frames;

    appendSamples (block, frames);

    // A snapshot ends here, so the silence kept after the last sound is not part of it.
    if (! silent)
        lastSoundTotal = framesWritten.load();

    // Stored before everAppended, so ageMs does not take an unset time for a real one.
    lastAppendMs = juce::Time::getMillisecondCounter();
    everAppended = true;

    if (blockTempo > 0.0)
        tempo = blockTempo;
}

bool InputHistory::startsNewPoint (const TransportPoint& block, juce::int64 expectedBefore, double rate) const noexcept
{
    if (! running)
        return true;

    // Skipped when either position is unknown (-1). One sample of difference passes as rounding:
    // with 48512 expected, 48513 goes on and 48514 starts a point.
    if (expectedBefore >= 0 && block.hostSamples >= 0 && std::abs (expectedBefore - block.hostSamples) >= 2)
        return true;

    // Compared with the tempo of the last point, not of the last block, so a slow drift adds up
    // until it is noted: from 120 BPM, 121 passes and 121.3 starts a point. A tempo that appears
    // or vanishes does too.
    const double blockTempo = block.tempo > 0.0 ? block.tempo : 0.0;

    if ((lastPointTempo > 0.0) != (blockTempo > 0.0)
        || (blockTempo > 0.0 && std::abs (blockTempo - lastPointTempo) > 0.01 * lastPointTempo))
        return true;

    // Both sides in the same filled-in form, so that a part the host never sends (seconds
    // worked out from samples, say) does not count as a jump at every block.
    const auto predicted = lastBlock.positionAfter (lastBlockLength, rate);
    const auto actual = block.positionAfter (0, rate);

    if (partMoved (predicted.getTimeInSamples(), actual.getTimeInSamples(), 1.0)
        || partMoved (predicted.getTimeInSeconds(), actual.getTimeInSeconds(), rate > 0.0 ? 2.0 / rate : 1.0e-7))
        return true;

    const double musicTempo = block.position.getBpm().orFallback (block.tempo > 0.0 ? block.tempo : 120.0);
    // Two samples' worth of quarter notes: at 120 BPM and 48000 Hz, 2 * 120 / 60 / 48000, or about
    // 0.000083.
    const double beatTolerance = rate > 0.0 && std::isfinite (musicTempo)
                                     ? juce::jmax (2.0 * std::abs (musicTempo) / 60.0 / rate, 1.0e-7)
                                     : 1.0e-7;

    return partMoved (predicted.getPpqPosition(), actual.getPpqPosition(), beatTolerance)
           || partMoved (predicted.getPpqPositionOfLastBarStart(), actual.getPpqPositionOfLastBarStart(), beatTolerance)
           || predicted.getTimeSignature() != actual.getTimeSignature();
}

void InputHistory::appendSamples (const juce::AudioBuffer<float>& block, int frames) noexcept
{
    const auto ringLength = capacity.load (std::memory_order_relaxed);
    const auto total = framesWritten.load (std::memory_order_relaxed);

    // A block longer than the ring leaves only its last ring-full.
    const int count = (int) juce::jmin ((juce::int64) frames, ringLength);
    const int from = frames - count;
    const int at = (int) (total % ringLength);
    const int first = juce::jmin (count, (int) ringLength - at);

    for (int channel = 0; channel < 2; ++channel)
    {
        // A mono block's only channel is written to both sides.
        const int source = channel < block.getNumChannels() ? channel : 0;

        // A block marked clear writes zeros, or nothing into a ring that is all zeros.
        ring.copyFrom (channel, at, block, source, from, first);

        if (first < count)
            ring.copyFrom (channel, 0, block, source, from + first, count - first);
    }

    // Raised only after the copy, and by count, not frames, so that frame k still lies at k %
    // ringLength after a long block was trimmed.
    framesWritten = total + count;
}

bool InputHistory::snapshot (double seconds, Clip& clip)
{
    // Keeps prepare from resizing the ring during the copy.
    const std::lock_guard<std::mutex> hold (mutex);
    const double rate = sampleRate.load();
    const auto ringLength = capacity.load();

    if (! prepared.load() || ! (rate > 0.0) || ringLength < 1)
        return false;

    // Lifts the freeze on every way out. Blocks that arrive while it holds are not recorded, and
    // the next one that is starts a new point.
    struct Freeze
    {
        explicit Freeze (std::atomic<bool>& flagToUse) : flag (flagToUse) { flag = true; }
        ~Freeze() { flag = false; }
        std::atomic<bool>& flag;
    } freeze (frozen);

    if (! waitForAudioThread (audioThreadWaitMs))
        return false;

    // Worked out only after the wait, when no push can move the totals any more.
    const auto frames = snapshotFrames (seconds, rate);

    if (frames <= 0)
        return false;

    const auto end = lastSoundTotal.load();
    // Cannot fall before the oldest frame still in the ring, since snapshotFrames gives no more
    // than availableFrames.
    const auto start = end - frames;

    clip.buffer.setSize (2, (int) frames, false, false, true);

    if (ring.hasBeenCleared())
        clip.buffer.clear();
    else
        copyOutOfRing (ring, start % ringLength, clip.buffer, (int) frames);

    clip.sampleRate = rate;
    clip.tempo = tempo;
    copyTransport (start, frames, clip);
    return true;
}

void InputHistory::copyTransport (juce::int64 start, juce::int64 frames, Clip& clip) const
{
    const auto end = start + frames;
    const double rate = sampleRate.load();
    const TransportPoint* atOrBeforeStart = nullptr;
    const TransportPoint* oldest = nullptr;
    clip.transport.clear();

    // Goes from the oldest point still held to the newest, which keeps the clip's offsets
    // ascending.
    for (auto k = juce::jmax ((juce::int64) 0, pointCount - transportSlots); k < pointCount; ++k)
    {
        const auto& point = points[(size_t) (k % transportSlots)];

        // Such a point was noted in the silence after the last sound, outside the clip.
        if (point.offset >= end)
            continue;

        if (oldest == nullptr)
            oldest = &point;

        if (point.offset > start)
        {
            auto inside = point;
            // For a clip that starts at frame 1000, a point at 1500 gets offset 500.
            inside.offset = point.offset - start;
            clip.transport.push_back (inside);
        }
        else
        {
            // Overwritten on each pass, so the latest such point remains.
            atOrBeforeStart = &point;
        }
    }

    // The clip's first frame gets the position that held there, moved on from the last point
    // before it, or back from the first point after it when the ring holds none before.
    const auto* from = atOrBeforeStart != nullptr ? atOrBeforeStart : oldest;
    const auto first = from != nullptr ? from->advancedBy (start - from->offset, rate) : TransportPoint();
    clip.transport.insert (clip.transport.begin(), first);
}

juce::int64 InputHistory::snapshotFrames (double seconds, double rate) const noexcept
{
    // A figure that is not finite asks for 0 frames, which makes snapshot return false. Others are
    // held to 0 to 30 s, then to what exists: 10 s at 48000 Hz with 4 s recorded gives 192,000
    // frames.
    const double wanted = std::isfinite (seconds) ? juce::jmin (juce::jmax (0.0, seconds), historySeconds) * rate : 0.0;
    const auto available = availableFrames();
    return (double) available < wanted ? available : (juce::int64) std::llround (wanted);
}

std::size_t InputHistory::snapshotBytes (double seconds) const noexcept
{
    const double rate = sampleRate.load();
    if (! prepared.load() || ! (rate > 0.0))
        return 0;
    // Two channels of floats take 8 bytes a frame, so 10 s at 48000 Hz make 3,840,000 bytes.
    return (std::size_t) juce::jmax ((juce::int64) 0, snapshotFrames (seconds, rate)) * 2 * sizeof (float);
}

juce::int64 InputHistory::availableFrames() const noexcept
{
    // With a capacity of 1,440,000, 1,500,000 frames written and the last sound ending at
    // 1,480,000, the first 60,000 are overwritten and 1,420,000 are available.
    const auto overwritten = juce::jmax ((juce::int64) 0, framesWritten.load() - capacity.load());
    return juce::jmax ((juce::int64) 0, lastSoundTotal.load() - overwritten);
}

double InputHistory::availableSeconds() const noexcept
{
    const double rate = sampleRate.load();

    if (! prepared.load() || ! (rate > 0.0) || capacity.load() < 1)
        return 0.0;

    return juce::jmin (historySeconds, (double) availableFrames() / rate);
}

juce::uint32 InputHistory::ageMs() const noexcept
{
    if (! everAppended.load())
        return 0;

    // A difference of the wrapping counter, so its wrap does no harm.
    return juce::Time::getMillisecondCounter() - lastAppendMs.load();
}

bool InputHistory::waitForAudioThread (int limitMs) const
{
    const auto started = juce::Time::getMillisecondCounter();

    // Means something only once prepared is cleared or frozen is set; without that, a new push can
    // start recording right after the count was 0. The count is read before the time, so a limit
    // of 0 still succeeds when no push is running.
    while (pushesInProgress.load() != 0)
    {
        if (juce::Time::getMillisecondCounter() - started >= (juce::uint32) juce::jmax (0, limitMs))
            return false;

        juce::Thread::sleep (1);
    }

    return true;
}
} // namespace morlex
