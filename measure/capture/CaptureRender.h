#pragma once

#include "rack/chain/Clip.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace morlex
{
class Meters;
class OfflinePlayHead;
class RackChain;
class SlotTaps;

/**
    The render state of one capture: pushes a clip through a chain copy in blocks of at most
    512 samples, after about 2 s of silence that settles the plug-ins, while feeding the copy's
    meters, the slot taps and the offline play head. Each call renders as many blocks as its
    budget allows, so one state serves the capture worker and the message-thread slices (one
    block per call) and a synchronous measurement (every block in one call).

    Owned by its capture job; the chain, meters, play head, clip and taps outlive it. Runs on
    whichever thread renders the job, never on two at once.
*/
class CaptureRender final
{
public:
    static constexpr int blockSize = 512;

    /** What the chain's output guard did to this render. */
    struct GuardTrim
    {
        /** The deepest trim, in dB; 0 when the guard never engaged. */
        float deepestDb = 0.0f;
        /** The first measured sample (relative to the range's start) the guard trimmed; -1 when
            it never did, 0 when it already trimmed before the measured range began. */
        juce::int64 fromSample = -1;
        /** Times it engaged from unity. */
        std::uint64_t engaged = 0;

        bool trimmed() const noexcept { return fromSample >= 0; }
    };

    /** range is the measured stretch of the clip; taps may be null. Puts the play head into
        its synthetic timeline at sample 0, stopped. */
    CaptureRender (RackChain& chain, Meters& meters, OfflinePlayHead& playHead, const Clip& clip,
                   ClipRange range, SlotTaps* taps);

    // the rendering thread ------------------------------------------------------------------
    /** Renders at most maxBlocks blocks, flush blocks included; true once the clip's end has
        been rendered. An exception from a hosted plug-in leaves through here. */
    bool renderBlocks (int maxBlocks);

    /** Feeds one block to one side of the meters, taking a short-term reading at every
        boundary shortTermStart + k * hop (relative to the measured start) the block reaches. */
    void meterInput (const juce::AudioBuffer<float>& block, juce::int64 rel, juce::int64 shortTermStart, juce::int64 hop);
    void meterOutput (const juce::AudioBuffer<float>& block, juce::int64 rel, juce::int64 shortTermStart, juce::int64 hop);

    // any thread, between calls -------------------------------------------------------------
    /** Flush and clip samples rendered so far. */
    juce::int64 samplesRendered() const noexcept { return rendered; }
    /** Milliseconds spent rendering the flush blocks. */
    double flushMs() const noexcept { return flushTime; }
    /** The flush is over and the measurement is set up. */
    bool isStarted() const noexcept { return started; }
    /** The output guard's part in what was rendered so far. */
    GuardTrim guardTrim() const noexcept { return trim; }

    CaptureRender (const CaptureRender&) = delete;
    CaptureRender& operator= (const CaptureRender&) = delete;

private:
    enum class MeterSide
    {
        input,
        output
    };

    void meterSide (MeterSide side, const juce::AudioBuffer<float>& block, juce::int64 rel,
                    juce::int64 shortTermStart, juce::int64 hop);
    /** The side's next join at or after rel, relative to the measured start; -1 when none is left. */
    juce::int64 nextJoin (MeterSide side, juce::int64 rel) noexcept;
    void noteGuard (juce::int64 rel) noexcept;
    void renderFlushBlock();
    void setUp();
    void renderClipBlock();
    int nextBlockLength() const noexcept;

    RackChain& chain;
    Meters& meters;
    OfflinePlayHead& playHead;
    const Clip& clip;
    const juce::int64 start, count;
    SlotTaps* const taps;
    juce::int64 flushBlocksLeft;
    const juce::int64 shortTermStart, hop, end;
    juce::int64 position = 0;
    juce::int64 rendered = 0;
    bool started = false;
    double flushTime = 0.0;
    juce::AudioBuffer<float> block { 2, 0 };
    juce::MidiBuffer midi;
    /** Where the measured audio was put together from places not played in a row, relative
        to the measured start: the start itself and every host position inside the range. The
        output side meets them later by the chain's latency. */
    std::vector<juce::int64> joins;
    size_t inputJoinsDone = 0, outputJoinsDone = 0;
    juce::int64 outputDelay = 0;
    GuardTrim trim;
};
} // namespace morlex
