/*
 * Cuts one side's audio into 100 ms frames and answers level questions from the stored ones.
 * process walks each block, addPiece sums into the open frame, and closeFrame stamps it and copies
 * it into a ring that frames reads back under the spin lock. summarise pools frames into one set
 * of figures, while levelChange pairs the frames of two sides by index. prepare has to come first,
 * since process does nothing while the ring is empty.
 */
#include "measure/meters/History.h"

#include "measure/meters/Percentile.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
double Meters::History::Frame::levelDb() const noexcept
{
    // The energy covers all channels, so the mean divides by channels times samples: 4800 stereo
    // samples of 0.1 give 96 / 9600 = 0.01, which is -20 dB.
    const auto n = (double) channels * samples;
    if (n <= 0.0 || energy <= 0.0)
        return -120.0;
    return juce::jmax (-120.0, 10.0 * std::log10 (energy / n));
}

void Meters::History::prepare (double sampleRate, double windowSeconds, int latencySamples)
{
    const juce::SpinLock::ScopedLockType guard (lock);
    const auto rate = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    const auto seconds = std::isfinite (windowSeconds) && windowSeconds > 0.0 ? windowSeconds : 0.1;
    frameLength = juce::jmax (1, (int) juce::jmin (1.0e9, std::round (rate * 0.1)));
    // The small slack keeps a rounding excess in the quotient from adding a frame; 3 s gives 30
    // frames.
    windowFrames = juce::jmax (1, (int) juce::jmin (1.0e6, std::ceil (seconds / 0.1 - 1.0e-6)));
    // The 20 spare frames let a caller of frames reach somewhat further back than the window.
    ring.assign ((size_t) (windowFrames + 20), Frame {});
    ringWrite = ringCount = 0;
    open = Frame {};
    frameOpen = false;
    position = 0;
    generation = 0;
    latencyEpoch = 0;
    latency = latencySamples;
    publishedGeneration = 0;
    publishedEpoch = 0;
    publishedPosition = 0;
}

void Meters::History::release()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    ring = {};
    ringWrite = ringCount = 0;
    open = Frame {};
    frameOpen = false;
    position = 0;
    generation = latencyEpoch = 0;
    publishedGeneration = 0;
    publishedEpoch = 0;
    publishedPosition = 0;
}

void Meters::History::addPiece (const juce::AudioBuffer<float>& block, int start, int length) noexcept
{
    const auto channels = block.getNumChannels();
    const auto* left = block.getReadPointer (0) + start;
    // A mono block stands in for both sides, so its side sum is zero and its correlation 1.
    // Channels past the second count only in energy and peak.
    const auto* right = block.getReadPointer (channels > 1 ? 1 : 0) + start;
    double ll = 0.0, rr = 0.0, lr = 0.0, mm = 0.0, ss = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const auto l = (double) left[i], r = (double) right[i];
        const auto mid = (l + r) * 0.5, side = (l - r) * 0.5;
        ll += l * l;
        rr += r * r;
        lr += l * r;
        mm += mid * mid;
        ss += side * side;
    }
    open.sumLL += ll;
    open.sumRR += rr;
    open.sumLR += lr;
    open.sumMM += mm;
    open.sumSS += ss;

    // Walk the piece tenth by tenth, so that no sample needs its own division.
    for (int from = 0; from < length;)
    {
        const auto offset = open.samples + from;
        // Needs offset < frameLength, which process ensures by capping the piece, or the index
        // would pass the tenth array. The end is rounded up to match this division: with 1103
        // samples a frame, offset 110 is still in tenth 0 and 111 starts tenth 1.
        const auto tenth = (int) ((juce::int64) 10 * offset / frameLength);
        const auto tenthEnd = (int) (((juce::int64) (tenth + 1) * frameLength + 9) / 10); // first offset of the next tenth
        const auto to = juce::jmin (length, tenthEnd - open.samples);
        double energy = 0.0;
        auto peak = open.peak;
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* x = block.getReadPointer (ch) + start;
            for (int i = from; i < to; ++i)
            {
                const auto value = (double) x[i];
                energy += value * value;
                peak = juce::jmax (peak, std::abs (x[i]));
            }
        }
        open.energy += energy;
        open.tenths[(size_t) tenth] += (float) energy;
        open.peak = peak;
        from = to;
    }
    open.samples += length;
}

void Meters::History::closeFrame() noexcept
{
    open.generation = generation;
    open.latencyEpoch = latencyEpoch;
    // The audio thread must not wait for a reader, so a frame that finds the lock taken is
    // dropped. Later frames keep their own frameIndex, so pairing by index survives the gap.
    if (lock.tryEnter())
    {
        ring[(size_t) ringWrite] = open;
        ringWrite = (ringWrite + 1) % (int) ring.size();
        ringCount = juce::jmin (ringCount + 1, (int) ring.size());
        lock.exit();
    }
    frameOpen = false;
}

void Meters::History::process (const juce::AudioBuffer<float>& block, int newGeneration, int latencySamples) noexcept
{
    if (ring.empty())
        return;

    // A new generation restarts the position and discards the half-filled frame. Its number is
    // published last, so a reader that already sees it in samplesSince cannot get the old
    // generation's position.
    if (newGeneration != generation)
    {
        generation = newGeneration;
        position = 0;
        frameOpen = false;
        latencyEpoch = 0;
        publishedEpoch = 0;
        publishedPosition = 0;
        publishedGeneration = generation;
    }
    if (latencySamples != latency)
    {
        // Frame numbers may repeat after a latency change: with 4800-sample frames, position 9600
        // starts frame 2 at latency 0 but frame 1 at latency 4800. The epoch tells the two
        // numberings apart.
        ++latencyEpoch;
        latency = latencySamples;
        frameOpen = false;
        publishedEpoch = latencyEpoch;
    }

    const auto n = block.getNumSamples();
    if (block.getNumChannels() > 0)
    {
        int offset = 0;
        while (offset < n)
        {
            const auto at = position + offset;
            // Output before the latency has passed matches no input. With a latency of 1000, frame
            // 0 starts at position 1000.
            if (at < latency)
            {
                offset += (int) juce::jmin ((juce::int64) (n - offset), latency - at);
                continue;
            }
            const auto shifted = at - latency;
            if (! frameOpen)
            {
                if (shifted % frameLength != 0)
                {
                    // Frames open only on boundaries: skip to the next one.
                    const auto toBoundary = frameLength - shifted % frameLength;
                    offset += (int) juce::jmin ((juce::int64) (n - offset), toBoundary);
                    continue;
                }
                open = Frame {};
                open.channels = block.getNumChannels();
                open.frameIndex = shifted / frameLength;
                frameOpen = true;
            }
            // A piece ends with the block or the frame, whichever is first, so one block can close
            // several frames and a frame can span several blocks.
            const auto piece = juce::jmin (n - offset, frameLength - open.samples);
            addPiece (block, offset, piece);
            offset += piece;
            if (open.samples >= frameLength)
                closeFrame();
        }
    }
    position += n;
    publishedPosition = position;
}

void Meters::History::frames (std::vector<Frame>& out, int wanted, Epoch epoch, int maxFrames) const
{
    out.clear();
    const juce::SpinLock::ScopedLockType guard (lock);
    if (ringCount == 0 || wanted != publishedGeneration.load())
        return;

    const auto currentEpoch = publishedEpoch.load();
    const auto size = (int) ring.size();
    for (int i = 0; i < ringCount && (int) out.size() < maxFrames; ++i)
    {
        // Steps back from the newest frame. Adding twice the size keeps the dividend positive:
        // with 50 slots and ringWrite 0, the first index is 99 % 50 = 49.
        const auto& frame = ring[(size_t) ((ringWrite - 1 - i + 2 * size) % size)];
        // The ring is in time order, so everything behind the first mismatch is older still and
        // the walk can stop.
        if (frame.generation != wanted || (epoch == Epoch::current && frame.latencyEpoch != currentEpoch))
            break;
        out.push_back (frame);
    }
    std::reverse (out.begin(), out.end());
}

Meters::History::Summary Meters::History::summary (int wanted) const
{
    std::vector<Frame> window;
    // The window figures do not depend on frame numbers, so frames from before a latency change
    // still count.
    frames (window, wanted, Epoch::any, windowFrames);
    return summarise (window);
}

Meters::History::Summary Meters::History::summarise (const std::vector<Frame>& frames)
{
    Summary summary;
    summary.frames = (int) frames.size();
    double energy = 0.0, count = 0.0, ll = 0.0, rr = 0.0, lr = 0.0, mm = 0.0, ss = 0.0;
    float peak = 0.0f;
    for (const auto& frame : frames)
    {
        energy += frame.energy;
        count += (double) frame.channels * frame.samples;
        peak = juce::jmax (peak, frame.peak);
        ll += frame.sumLL;
        rr += frame.sumRR;
        lr += frame.sumLR;
        mm += frame.sumMM;
        ss += frame.sumSS;
    }

    if (energy > 0.0 && count > 0.0)
    {
        // Energies are pooled before the logarithm, so loud frames weigh by their power; averaging
        // the frames' dB values would give another figure.
        summary.rmsDb = juce::jmax (-120.0, 10.0 * std::log10 (energy / count));
        if (peak > 0.0f)
            summary.crestDb = juce::jmax (0.0, 20.0 * std::log10 ((double) peak) - summary.rmsDb);
    }

    const auto norm = std::sqrt (ll * rr);
    // Silence, or one silent channel, makes the norm zero and reads as fully correlated instead of
    // dividing by zero.
    summary.correlation = norm <= 1.0e-12 ? 1.0 : juce::jlimit (-1.0, 1.0, lr / norm);

    // Width is side energy over mid energy in dB. The floor on the side sum keeps mono out of
    // log10 (0), and without mid energy the result is the upper limit if there is side signal,
    // else the lower.
    if (mm > 1.0e-12)
        summary.widthDb = juce::jlimit (-120.0, 120.0, 10.0 * std::log10 (juce::jmax (ss, 1.0e-12) / mm));
    else
        summary.widthDb = ss > 1.0e-12 ? 120.0 : -120.0;
    return summary;
}

juce::int64 Meters::History::samplesSince (int wanted) const noexcept
{
    return wanted == publishedGeneration.load() ? publishedPosition.load() : 0;
}

LevelChange levelChange (const std::vector<Meters::History::Frame>& inFrames,
                         const std::vector<Meters::History::Frame>& outFrames)
{
    std::vector<std::pair<juce::int64, double>> inputs;
    inputs.reserve (inFrames.size());
    for (const auto& frame : inFrames)
        inputs.emplace_back (frame.frameIndex, frame.levelDb());
    std::sort (inputs.begin(), inputs.end());

    std::vector<double> differences;
    for (const auto& frame : outFrames)
    {
        // Binary search on the index alone, which relies on the sort above. Should an index occur
        // twice, the sort puts its quieter entry first and that one is taken.
        const auto match = std::lower_bound (inputs.begin(), inputs.end(), frame.frameIndex,
                                             [] (const auto& pair, juce::int64 index) { return pair.first < index; });
        // Near-silent input is skipped because its difference says little about the chain.
        // Otherwise -20 dB in and -14 dB out gives +6.
        if (match == inputs.end() || match->first != frame.frameIndex || match->second < -60.0)
            continue;
        differences.push_back (frame.levelDb() - match->second);
    }

    LevelChange change;
    change.frames = (int) differences.size();
    // At least five pairs are needed for percentiles; with fewer they stay absent, though frames
    // still reports the count.
    if (differences.size() > 4)
    {
        std::sort (differences.begin(), differences.end());
        change.p10 = percentile (differences, 10.0);
        change.median = percentile (differences, 50.0);
        change.p90 = percentile (differences, 90.0);
    }
    return change;
}

juce::var levelChangeJson (const LevelChange& change)
{
    auto orNull = [] (const std::optional<double>& value) { return value ? juce::var (*value) : juce::var(); };
    auto* object = new juce::DynamicObject();
    object->setProperty ("median", orNull (change.median));
    object->setProperty ("p10", orNull (change.p10));
    object->setProperty ("p90", orNull (change.p90));
    object->setProperty ("frames", change.frames);
    // The var takes a counted reference to the object, which is what frees it later.
    return juce::var (object);
}
} // namespace morlex
