/*
 * Checks what the chain does to samples: slot order, latency, gain and pan ramps, rack and host
 * bypass, splitting of long blocks, and slots that put out invalid audio or are not prepared. A
 * block is scrubbed, cut into pieces no longer than the prepared size, and run through the slots
 * in order, with taps seeing the input and each slot's result. The tests use either constant
 * blocks, whose expected values can be worked out by hand, or a StreamRun, which feeds a
 * continuous signal and counts samples that differ from the input delayed and scaled.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "rack/chain/ChainTaps.h"
#include "support/InProcessInstance.h"
#include "support/StreamRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;

using test::StreamRun;

// Keeps the first sample of both channels for each call, in the order of the calls. The input tap
// is stored as slot -1 so that it cannot be mixed up with slot 0. Channel 1 is read without a
// check, so the pieces must be stereo.
struct RecordingTaps final : ChainTaps
{
    void tapInput (juce::AudioBuffer<float>& piece) override { calls.push_back ({ -1, piece.getSample (0, 0), piece.getSample (1, 0) }); }
    void tapSlot (int slot, juce::AudioBuffer<float>& piece) override { calls.push_back ({ slot, piece.getSample (0, 0), piece.getSample (1, 0) }); }

    struct Call
    {
        int slot;
        float left, right;
    };
    std::vector<Call> calls;
};

/** A host play head standing still at one sample position. */
struct FixedPlayHead final : juce::AudioPlayHead
{
    // Time in samples and in seconds both come from the one position, while tempo and beat
    // position are fixed. At position 1000 the time is 1000 / 48000, about 0.0208 s.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (position);
        info.setTimeInSeconds ((double) position / rate);
        info.setBpm (120.0);
        info.setPpqPosition (2.0);
        return info;
    }
    juce::int64 position = 1000;
};

// Different constants for left and right make it visible when a slot swaps or merges the channels.
juce::AudioBuffer<float> constantBlock (int length, float left, float right)
{
    juce::AudioBuffer<float> block (2, length);
    block.clear();
    block.applyGain (0.0f);
    for (int i = 0; i < length; ++i)
        block.setSample (0, i, left), block.setSample (1, i, right);
    return block;
}
} // namespace

TEST (RackChainProcessing, ALatencyNoPlugInHasIsKeptInTimeOnlyUpToTheLimit)
{
    // Taken as reported, such a figure would double a delay line's size through the int's
    // range for ever, and a few of them would sum past it.
    struct Case
    {
        const char* name;
        std::vector<int> reported;
        int expected;
    };
    // The limit is taken from the chain, so the cases stay right when it changes. Too large a
    // figure is cut to the limit for each slot, a negative one is raised to 0, and the sum is not
    // cut again: three slots at the limit give three times the limit.
    const int limit = RackChain::maxSlotLatencySamples;
    const Case cases[] = {
        { "within the limit", { 1000 }, 1000 },
        { "at the limit", { limit }, limit },
        { "past the limit", { 1 << 30 }, limit },
        { "the int's largest", { std::numeric_limits<int>::max() }, limit },
        { "negative", { -5 }, 0 },
        { "the largest three times", std::vector<int> (3, std::numeric_limits<int>::max()), 3 * limit },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RackChain chain (test::formatManager());
        chain.prepare (rate, 64, 2);
        for (const int samples : c.reported)
        {
            auto instance = std::make_unique<test::InProcessInstance>();
            // The latency is set before the slot is made, so the chain meets the figure the first
            // time it looks at the instance.
            instance->setLatencySamples (samples);
            ASSERT_TRUE (chain.insertSlot (chain.makeSlot (std::move (instance), test::InProcessInstance::description()), 0));
        }
        EXPECT_EQ (chain.latencySamples(), c.expected);

        auto block = constantBlock (64, 0.5f, 0.5f);
        juce::MidiBuffer midi;
        chain.process (block, midi, nullptr);
        // The instance reports a latency but does not delay its audio, so the input level is there
        // within the first 64 samples.
        EXPECT_EQ (block.getSample (0, 63), 0.5f) << "the slots play";
    }
}

TEST (RackChainProcessing, SlotsRunInOrderAndEachSlotGetsThePreviousSlotsOutput)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 512, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::appendHosted (chain, fixtures::kFxMono);
    test::appendHosted (chain, fixtures::kFxGain);
    test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (6.0f));
    test::setParameter (*chain.processorAt (2), "Gain", test::fixtureGain (-6.0f));

    auto block = constantBlock (512, 0.25f, -0.1f);
    juce::MidiBuffer midi;
    RecordingTaps taps;
    chain.process (block, midi, &taps);

    // The two gains cancel out. On the left 0.25 becomes about 0.499, the mono slot halves it to
    // about 0.249, and the last slot brings it to 0.125.
    const float up = juce::Decibels::decibelsToGain (6.0f), down = juce::Decibels::decibelsToGain (-6.0f);
    // One call is for the input and three are for the slots, since the block fits into a single
    // piece.
    ASSERT_EQ (taps.calls.size(), 4u);
    EXPECT_EQ (taps.calls[0].slot, -1);
    EXPECT_FLOAT_EQ (taps.calls[0].left, 0.25f);
    EXPECT_EQ (taps.calls[1].slot, 0);
    EXPECT_NEAR (taps.calls[1].left, 0.25f * up, 1.0e-5f);
    EXPECT_NEAR (taps.calls[1].right, -0.1f * up, 1.0e-5f);
    EXPECT_EQ (taps.calls[2].slot, 1) << "the mono slot halves the left channel and feeds it to both";
    EXPECT_NEAR (taps.calls[2].left, 0.125f * up, 1.0e-5f);
    EXPECT_NEAR (taps.calls[2].right, 0.125f * up, 1.0e-5f);
    EXPECT_EQ (taps.calls[3].slot, 2);
    // The right channel went in as -0.1 and comes out as 0.125, because the mono slot replaced it
    // with its own output made from the left.
    EXPECT_NEAR (block.getSample (1, 511), 0.125f * up * down, 1.0e-5f);

    const auto infos = chain.slotInfos();
    EXPECT_EQ (infos[1].layout, (RackChain::SlotLayout { 1, 1, 1, 1 }));
    EXPECT_EQ (infos[0].layout, (RackChain::SlotLayout { 2, 2, 2, 2 }));
}

TEST (RackChainProcessing, ABypassedLatentSlotKeepsItsPathInTime)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 256, 2);
    test::appendHosted (chain, fixtures::kFxLatency);
    test::appendHosted (chain, fixtures::kFxGain);
    ASSERT_EQ (chain.latencySamples(), 100);

    // One run is used for the whole test, so the signal goes on without a gap over each change of
    // bypass and a jump in time would show as mismatches.
    StreamRun run (chain);
    run.blocks (4, 256);
    EXPECT_EQ (chain.setBypass (0, true), 100) << "a bypassed slot still counts towards the latency";
    chain.setBypass (1, true);
    run.blocks (4, 256);
    // The first argument is the sample to start from and the second the delay. Starting at 0
    // covers all 2048 samples, with the switch to bypass at 1024 among them.
    EXPECT_EQ (run.mismatches (0, 100), 0) << "processed and bypassed, the output is the input 100 samples later";

    chain.setBypass (0, false);
    chain.setBypass (1, false);
    const int resumed = run.output.getNumSamples();
    run.blocks (4, 256);
    // The check starts 100 samples after the slots are switched on again, which leaves out the
    // stretch of one latency right after the change.
    EXPECT_EQ (run.mismatches (resumed + 100, 100), 0);
}

TEST (RackChainProcessing, OutputGainAndPanRampOverTwentyMilliseconds)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 480, 2);
    // 0.02 s times 48000 is 960 samples, so a ramp lasts exactly two blocks of 480 and has to go
    // on across a block border.
    const int ramp = 960; // 20 ms at 48 kHz

    auto block = constantBlock (480, 0.5f, 0.5f);
    juce::MidiBuffer midi;
    chain.process (block, midi, nullptr);
    EXPECT_FLOAT_EQ (block.getSample (0, 0), 0.5f) << "the first block after prepare starts at its gain";

    // The ramp starts with the next block, and the three blocks are joined into one buffer so that
    // it can be checked as a single curve.
    chain.setOutputGainDb (-6.0206f); // half
    juce::AudioBuffer<float> out (2, 0);
    for (int b = 0; b < 3; ++b)
    {
        auto next = constantBlock (480, 0.5f, 0.5f);
        chain.process (next, midi, nullptr);
        // Keeping the old content while the buffer grows is needed here; without the last argument
        // the earlier blocks would be lost.
        out.setSize (2, out.getNumSamples() + 480, true);
        out.copyFrom (0, out.getNumSamples() - 480, next, 0, 0, 480);
        out.copyFrom (1, out.getNumSamples() - 480, next, 1, 0, 480);
    }
    for (const int i : { 0, 239, 479, 719, 958 })
    {
        SCOPED_TRACE (i);
        // The first sample already takes one step, hence i + 1. At sample 479 the gain is 1 - 0.5
        // * 480 / 960 = 0.75, and at 958 it is one step short of 0.5.
        const double g = 1.0 - 0.5 * (i + 1) / (double) ramp;
        EXPECT_NEAR (out.getSample (0, i), 0.5 * g, 1.0e-4);
        EXPECT_NEAR (out.getSample (1, i), 0.5 * g, 1.0e-4);
    }
    EXPECT_NEAR (out.getSample (0, 1200), 0.25, 1.0e-4);

    chain.setOutputPan (-1.0f); // hard left: sqrt 2 on the left, nothing on the right
    auto panned = constantBlock (480, 0.5f, 0.5f);
    chain.process (panned, midi, nullptr);
    // One block is half the ramp, so the left gain is halfway from 1 to 1.414, and 0.25 * 1.207
    // gives about 0.302.
    EXPECT_NEAR (panned.getSample (0, 479), 0.25 * (1.0 + (std::sqrt (2.0) - 1.0) * 480 / ramp), 1.0e-4);
    // Two more blocks take the pan past the end of its ramp, so the final values can be checked:
    // about 0.354 on the left and silence on the right.
    for (int b = 0; b < 2; ++b)
    {
        panned = constantBlock (480, 0.5f, 0.5f);
        chain.process (panned, midi, nullptr);
    }
    EXPECT_NEAR (panned.getSample (0, 479), 0.25 * std::sqrt (2.0), 1.0e-4);
    EXPECT_NEAR (panned.getSample (1, 479), 0.0, 1.0e-4);
}

TEST (RackChainProcessing, RackBypassCrossFadesToTheDryInputDelayedByTheChainLatency)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 480, 2);
    test::appendHosted (chain, fixtures::kFxLatency);
    test::appendHosted (chain, fixtures::kFxGain);
    test::setParameter (*chain.processorAt (1), "Gain", test::fixtureGain (6.0f));
    const float wet = juce::Decibels::decibelsToGain (6.0f);

    StreamRun run (chain);
    run.blocks (2, 480);
    // The start at sample 100 leaves out the chain's own latency, and the third argument is the
    // gain the stream must have.
    EXPECT_EQ (run.mismatches (100, 100, wet), 0);

    chain.setRackBypassed (true);
    const int fadeStart = run.output.getNumSamples();
    run.blocks (4, 480);
    // The first sample of the fade, its middle and the last one before its end.
    for (const int i : { 0, 479, 958 })
    {
        SCOPED_TRACE (i);
        const int k = fadeStart + i;
        // The dry path must carry the same 100 samples of delay as the wet one. Otherwise the fade
        // would mix two copies of the signal at different times.
        const float dry = test::streamSample (k - 100, 0);
        const float f = (float) (i + 1) / 960.0f;
        // The fade is linear. At sample 479 f is 0.5, so the result is the mean of the dry and the
        // wet sample, about 1.498 times dry.
        EXPECT_NEAR (run.output.getSample (0, k), dry * wet + (dry - dry * wet) * f, 1.0e-4f);
    }
    EXPECT_EQ (run.mismatches (fadeStart + 960, 100), 0) << "after the fade: the input, delayed, without gain";

    chain.setRackBypassed (false);
    const int back = run.output.getNumSamples();
    run.blocks (3, 480);
    // Switching back needs its own 960 samples, so the check starts after them.
    EXPECT_EQ (run.mismatches (back + 960, 100, wet), 0);

    // The non-realtime state is set before the bypass, so no fade may begin. The check therefore
    // starts with the first offline sample and not 960 samples later.
    chain.setNonRealtime (true); // offline renders ignore the rack bypass
    chain.setRackBypassed (true);
    const int offline = run.output.getNumSamples();
    run.blocks (3, 480);
    EXPECT_EQ (run.mismatches (offline, 100, wet), 0);
}

TEST (RackChainProcessing, LongBlocksAreSplitAndEachPieceSeesThePlayHeadMovedOn)
{
    RackChain chain (test::formatManager());
    FixedPlayHead head;
    chain.setHostPlayHead (&head);
    // The prepared size is 64, so the 200 samples are cut into pieces that start at 0, 64, 128 and
    // 192, the last one 8 samples long.
    chain.prepare (rate, 64, 2);
    test::appendHosted (chain, fixtures::kFxPosition);

    // An input louder than any position keeps the output guard from taking the positions for a runaway.
    auto block = constantBlock (200, 5000.0f, 5000.0f);
    juce::MidiBuffer midi;
    chain.process (block, midi, nullptr);
    // Wrong samples are counted and checked once, so a broken offset gives one message instead of
    // up to 200. Sample 64 should read 1064; if the play head did not move on, it would read 1000
    // again.
    int wrong = 0;
    for (int i = 0; i < 200; ++i)
        wrong += block.getSample (0, i) != (float) (1000 + i) || block.getSample (1, i) != (float) (1000 + i);
    EXPECT_EQ (wrong, 0) << "sample 64 reads " << block.getSample (0, 64);

}

TEST (RackChainProcessing, PieceHeadMovesEveryKnownFieldByTheOffset)
{
    // PieceHead refers to the atomic pointer and does not copy the host's head. It answers without
    // a position while the pointer is null and picks up the head set afterwards.
    std::atomic<juce::AudioPlayHead*> hostHead { nullptr };
    RackChain::PieceHead piece (hostHead);
    EXPECT_FALSE (piece.getPosition().hasValue());
    EXPECT_FALSE (piece.canControlTransport());

    FixedPlayHead head;
    hostHead = &head;
    // The rate is needed to turn the offset in samples into seconds and beats.
    piece.rate = rate;
    piece.offset = 4800; // 0.1 s
    const auto position = piece.getPosition();
    ASSERT_TRUE (position.hasValue());
    // 1000 + 4800 is 5800 samples. The beat position moves by 0.1 s at 120 beats per minute, which
    // is 0.2, from 2.0 to 2.2; the tempo itself is not moved.
    EXPECT_EQ (*position->getTimeInSamples(), 5800);
    EXPECT_NEAR (*position->getTimeInSeconds(), 5800.0 / rate, 1.0e-9);
    EXPECT_NEAR (*position->getPpqPosition(), 2.0 + 120.0 * 0.1 / 60.0, 1.0e-9);
    EXPECT_EQ (*position->getBpm(), 120.0);
}

TEST (RackChainProcessing, NonFiniteInputIsScrubbedAndASlotThatPutsOutNaNIsSilencedAndFlagged)
{
    auto poisoned = constantBlock (64, 0.5f, 0.5f);
    poisoned.setSample (0, 5, std::numeric_limits<float>::quiet_NaN());
    poisoned.setSample (1, 7, std::numeric_limits<float>::infinity());
    // The result tells whether anything had to be replaced. Both NaN and infinity become 0 and
    // their neighbours stay, so a second call on the same block finds nothing and returns false.
    EXPECT_TRUE (RackChain::spreadMonoInput (poisoned, 2));
    EXPECT_EQ (poisoned.getSample (0, 5), 0.0f);
    EXPECT_EQ (poisoned.getSample (1, 7), 0.0f);
    EXPECT_EQ (poisoned.getSample (0, 6), 0.5f);
    EXPECT_FALSE (RackChain::spreadMonoInput (poisoned, 2));

    auto mono = constantBlock (64, 0.3f, 0.9f);
    // With one input channel the right side is overwritten by the left, here 0.9 by 0.3. That is
    // not a scrub, so the result is false.
    EXPECT_FALSE (RackChain::spreadMonoInput (mono, 1));
    EXPECT_EQ (mono.getSample (1, 10), 0.3f) << "a mono input is copied to every channel";

    RackChain chain (test::formatManager());
    chain.prepare (rate, 64, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    juce::MidiBuffer midi;
    auto inputNaN = constantBlock (64, 0.5f, 0.5f);
    inputNaN.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
    chain.process (inputNaN, midi, nullptr);
    EXPECT_EQ (inputNaN.getSample (0, 3), 0.0f) << "the chain scrubs its input before the first slot";
    // The bad sample came from the host, so no slot is blamed for it.
    EXPECT_EQ (chain.nonFiniteOutputCount(), 0u);

    test::appendHosted (chain, fixtures::kFxNaN);
    test::setParameter (*chain.processorAt (1), "Poison", 0.5f); // "NaN"
    auto block = constantBlock (64, 0.5f, 0.5f);
    chain.process (block, midi, nullptr);
    // The larger peak of the two channels is 0, so the whole block was silenced and not just the
    // invalid samples.
    EXPECT_EQ (juce::jmax (block.getMagnitude (0, 0, 64), block.getMagnitude (1, 0, 64)), 0.0f);
    EXPECT_EQ (chain.nonFiniteOutputCount(), 1u);
    EXPECT_TRUE (chain.slotInfos()[1].invalidOutput);

    // The count is read before the next block, so the comparison below shows that a flagged slot
    // does not raise it.
    const auto unprepared = chain.unpreparedPieceCount();
    auto next = constantBlock (64, 0.5f, 0.5f);
    chain.process (next, midi, nullptr);
    EXPECT_EQ (next.getSample (0, 32), 0.5f) << "a flagged slot passes its input until it is reset";
    // The flagged slot did not run for this block, so the plug-in had no chance to add a second
    // incident.
    EXPECT_EQ (chain.nonFiniteOutputCount(), 1u);
    EXPECT_EQ (chain.unpreparedPieceCount(), unprepared) << "a pending incident is not an unprepared slot";
}

TEST (RackChainProcessing, HostBypassedBlocksAreTheInputDelayedByTheChainLatency)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 128, 2);
    test::appendHosted (chain, fixtures::kFxLatency);
    test::appendHosted (chain, fixtures::kFxGain);
    test::setParameter (*chain.processorAt (1), "Gain", test::fixtureGain (6.0f));
    chain.setOutputGainDb (6.0f); // host bypass takes neither gain nor pan

    StreamRun run (chain);
    // All 768 samples are compared from the start. A gain of 6 dB from the slot or from the output
    // stage would make nearly all of them differ.
    run.bypassedBlocks (6, 128);
    EXPECT_EQ (run.mismatches (0, 100), 0);
}

TEST (RackChainProcessing, AReleaseTakesEverySlotOutAtOnceAndPreparingNowBringsThemBack)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 128, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::setParameter (*chain.processorAt (0), "Gain", test::fixtureGain (6.0f));
    const float wet = juce::Decibels::decibelsToGain (6.0f);

    StreamRun run (chain);
    run.blocks (1, 128);
    EXPECT_TRUE (chain.release());
    // The stream goes on while the slot is released. The three blocks lie one after the other in
    // the output, at 0, 128 and 256.
    run.blocks (1, 128);
    chain.prepareNow(); // as the capture renderer does with its copy of the chain
    run.blocks (1, 128);
    // The last argument is the sample to stop at, so each state is checked over its own block.
    // Without it the check runs to the end of the output.
    EXPECT_EQ (run.mismatches (0, 0, wet, 128), 0);
    EXPECT_EQ (run.mismatches (128, 0, 1.0f, 256), 0) << "released, the slot passes its input";
    EXPECT_EQ (run.mismatches (256, 0, wet), 0);
}

TEST (RackChainProcessing, ASlotThatThrowsWhileItIsPreparedPassesItsAudioThroughDry)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 128, 2);
    test::appendHosted (chain, fixtures::kFxThrowPrepare);
    const auto infos = chain.slotInfos();
    EXPECT_TRUE (infos[0].status.startsWith ("passes audio through dry: plugin threw while it was prepared"));

    StreamRun run (chain);
    run.blocks (2, 128);
    // The delay is 0 and no gain is given, so the output must equal the input sample by sample.
    EXPECT_EQ (run.mismatches (0, 0), 0);
    // A slot that could not be prepared is counted for the pieces it lets through, unlike one that
    // is waiting for its reset.
    EXPECT_GT (chain.unpreparedPieceCount(), 0u);
}
} // namespace morlex
