/*
 * Renders a clip in three stages under one block budget: silence, the clip's lead-in up to the
 * range, then the range itself with meters and taps fed. The stage lives in flushBlocksLeft,
 * started and position, so a call can stop after a block and the next one carries on. A measured
 * block passes the input meter, the chain (in place) and the output meter in that order. Both
 * meter sides share one walk that cuts a piece at readings and joins, each with its own join
 * counter. Nothing after the range is rendered.
 */
#include "measure/capture/CaptureRender.h"

#include "measure/meters/Meters.h"
#include "measure/capture/OfflinePlayHead.h"
#include "measure/capture/SlotTaps.h"
#include "rack/chain/RackChain.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
namespace
{
double usableRate (double rate) noexcept { return std::isfinite (rate) && rate > 0.0 ? rate : 48000.0; }

juce::int64 roundedSamples (double seconds, double rate) noexcept
{
    return (juce::int64) std::llround (seconds * rate);
}

/** Silence long enough for the plug-ins' internal state (filters, envelopes, look-ahead) to
    settle from their preparation before the clip's first sample. */
juce::int64 flushBlocksFor (double rate) noexcept
{
    // Rounded up to whole blocks: 96000 samples at 48000 Hz make 188 blocks, not 187.
    return (roundedSamples (2.0, rate) + CaptureRender::blockSize - 1) / CaptureRender::blockSize;
}

double nowMs() noexcept { return juce::Time::getMillisecondCounterHiRes(); }
} // namespace

// The members are initialised in declaration order, which the later ones rely on: count needs
// start, and end needs both. For a clip of 1000 samples, a range of start 800 and count 500
// becomes count 200 and end 1000.
CaptureRender::CaptureRender (RackChain& chainToRender, Meters& metersToFeed, OfflinePlayHead& head,
                              const Clip& clipToRender, ClipRange range, SlotTaps* slotTaps)
    : chain (chainToRender),
      meters (metersToFeed),
      playHead (head),
      clip (clipToRender),
      start (juce::jlimit ((juce::int64) 0, (juce::int64) clipToRender.buffer.getNumSamples(), range.start)),
      count (juce::jlimit ((juce::int64) 0, (juce::int64) clipToRender.buffer.getNumSamples() - start, range.count)),
      taps (slotTaps),
      flushBlocksLeft (flushBlocksFor (usableRate (clipToRender.sampleRate))),
      shortTermStart (roundedSamples (3.0, usableRate (clipToRender.sampleRate))),
      hop (juce::jmax ((juce::int64) 1, roundedSamples (0.1, usableRate (clipToRender.sampleRate)))),
      end (start + count)
{
    // Sized through setSize, whose room rule later shorter and full blocks then always fit;
    // the constructor's own allocation can fall a few bytes short of it.
    block.setSize (2, blockSize);
    block.clear();
    midi.ensureSize (256);
    playHead.setSamplePosition (0, false);

    if (count > 0)
        joins.push_back (0);
    // A point exactly on start is left out because the 0 above already stands for it; the rest
    // stay ascending, as nextJoin needs.
    for (const auto& point : clip.transport)
        if (point.offset > start && point.offset < end)
            joins.push_back (point.offset - start);
}

bool CaptureRender::renderBlocks (int maxBlocks)
{
    const juce::ScopedNoDenormals noDenormals;
    int budget = maxBlocks;

    while (budget > 0 && flushBlocksLeft > 0)
    {
        renderFlushBlock();
        --budget;
    }

    // Costs no budget, so with one block per call the call that renders the last silent block also
    // sets up.
    if (flushBlocksLeft == 0 && ! started)
        setUp();

    while (started && budget > 0 && position < end)
    {
        renderClipBlock();
        --budget;
    }

    if (started && position >= end)
    {
        playHead.followClip (clip, end, false);
        return true;
    }
    return false;
}

void CaptureRender::renderFlushBlock()
{
    const auto t0 = nowMs();
    block.setSize (2, blockSize, false, false, true);
    block.clear();
    midi.clear();
    chain.process (block, midi, nullptr);
    noteGuard (0);
    rendered += blockSize;
    flushTime += nowMs() - t0;
    --flushBlocksLeft;
}

void CaptureRender::setUp()
{
    started = true;
    // Read once, after the silence, and kept for the whole clip: a latency change during the clip
    // moves neither the output joins nor the figure given to the meters.
    outputDelay = juce::jmax (0, chain.latencySamples());
    meters.setLatencySamples ((int) outputDelay);
    if (taps != nullptr)
        taps->build (chain, usableRate (clip.sampleRate), 2, (double) count / usableRate (clip.sampleRate));
}

int CaptureRender::nextBlockLength() const noexcept
{
    auto length = juce::jmin ((juce::int64) blockSize, end - position);
    // A block ends on the next host position, so the play head starts the following one on it.
    const auto next = std::upper_bound (clip.transport.begin(), clip.transport.end(), position,
                                        [] (juce::int64 at, const TransportPoint& point) { return at < point.offset; });
    // upper_bound finds an offset strictly after position, so a block is never empty and the
    // render loop always advances. From position 1024 with points at 1024 and 1200, the length is
    // 176.
    if (next != clip.transport.end())
        length = juce::jmin (length, next->offset - position);
    // No block may straddle the start of the range: renderClipBlock tests position == start to
    // reset the meters and treats each block as wholly measured or not at all.
    if (position < start)
        length = juce::jmin (length, start - position);
    return (int) length;
}

void CaptureRender::renderClipBlock()
{
    const int length = nextBlockLength();
    block.setSize (2, length, false, false, true);
    // A mono clip plays its single channel on both sides; one without channels renders as silence.
    if (clip.buffer.hasBeenCleared() || clip.buffer.getNumChannels() == 0)
        block.clear();
    else
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, clip.buffer, juce::jmin (ch, clip.buffer.getNumChannels() - 1), (int) position, length);

    if (position == start)
    {
        meters.drainBoth();
        meters.reset();
    }

    playHead.followClip (clip, position, true);
    midi.clear();
    const bool measured = position >= start;
    if (measured)
    {
        // Must come before process, which overwrites the block with the chain's output.
        meterInput (block, position - start, shortTermStart, hop);
        chain.process (block, midi, taps);
    }
    else
        chain.process (block, midi, nullptr);
    noteGuard (juce::jmax ((juce::int64) 0, position - start));
    rendered += length;

    if (measured)
    {
        meterOutput (block, position - start, shortTermStart, hop);
        meters.drainBoth();
    }
    position += length;
}

void CaptureRender::meterInput (const juce::AudioBuffer<float>& piece, juce::int64 rel, juce::int64 s, juce::int64 h)
{
    meterSide (MeterSide::input, piece, rel, s, h);
}

void CaptureRender::meterOutput (const juce::AudioBuffer<float>& piece, juce::int64 rel, juce::int64 s, juce::int64 h)
{
    meterSide (MeterSide::output, piece, rel, s, h);
}

void CaptureRender::meterSide (MeterSide side, const juce::AudioBuffer<float>& piece, juce::int64 rel,
                               juce::int64 s, juce::int64 h)
{
    // A hop of 0 would divide by zero in the remainder below and keep the loop from moving on.
    h = juce::jmax ((juce::int64) 1, h);
    const auto length = (juce::int64) piece.getNumSamples();
    const auto push = [&] (juce::int64 from, juce::int64 to)
    {
        if (to <= from)
            return;
        // A view of the piece's own channels: nothing is copied or allocated.
        const juce::AudioBuffer<float> part (const_cast<float* const*> (piece.getArrayOfReadPointers()),
                                             piece.getNumChannels(), (int) from, (int) (to - from));
        if (side == MeterSide::input)
            meters.pushInput (part);
        else
            meters.pushOutput (part);
    };

    // A boundary exactly on rel was the previous piece's last reading; a join exactly on
    // rel + length is the next piece's first sample. A reading on a join covers the samples
    // before it.
    const auto meterSideName = side == MeterSide::input ? Meters::Side::input : Meters::Side::output;
    // Finds the next reading strictly after rel once s is reached: with s 144000 and h 4800, a
    // piece at 150000 gets 150000 + 4800 - 1200 = 153600.
    auto boundary = rel < s ? s : rel + h - (rel - s) % h;
    auto join = nextJoin (side, rel);
    juce::int64 pushed = 0;
    for (;;)
    {
        const bool readingHere = boundary <= rel + length;
        const bool joinHere = join >= 0 && join < rel + length;
        // Events are taken in time order, the reading first when both fall on one sample.
        if (readingHere && (! joinHere || boundary <= join))
        {
            push (pushed, boundary - rel);
            pushed = boundary - rel;
            meters.recordShortTerm (meterSideName);
            boundary += h;
        }
        else if (joinHere)
        {
            push (pushed, join - rel);
            pushed = join - rel;
            meters.markJoin (meterSideName);
            ++(side == MeterSide::input ? inputJoinsDone : outputJoinsDone);
            join = nextJoin (side, rel);
        }
        else
            break;
    }
    // The samples after the last event, or the whole piece when it had none.
    push (pushed, length);
}

juce::int64 CaptureRender::nextJoin (MeterSide side, juce::int64 rel) noexcept
{
    // The counter only moves forward, so each side's pieces must come in ascending order. With a
    // latency of 256, the join at 4800 is met at 5056 on the output side; one that falls past the
    // range's end is never marked.
    auto& done = side == MeterSide::input ? inputJoinsDone : outputJoinsDone;
    const auto delay = side == MeterSide::input ? (juce::int64) 0 : outputDelay;
    while (done < joins.size() && joins[done] + delay < rel)
        ++done;
    return done < joins.size() ? joins[done] + delay : -1;
}

void CaptureRender::noteGuard (juce::int64 rel) noexcept
{
    const auto guard = chain.getOutputGuard().snapshot (0);
    // Taken before the active test, so an engagement that is already over still counts.
    trim.engaged = guard.triggeredCount;
    if (! guard.active)
        return;
    // Only the first trimmed block sets this, to that block's first sample; silence and lead-in
    // pass 0, so a trim there fixes it at 0.
    if (trim.fromSample < 0)
        trim.fromSample = rel;
    trim.deepestDb = juce::jmax (trim.deepestDb, guard.trimDb);
}
} // namespace morlex
