/*
 * Checks the guard that pulls a runaway output peak down to -1 dBFS, which is 0.8912509 as a
 * linear gain. Most tests push constant-value blocks straight through OutputGuard::process, giving
 * the input peak and latency by hand, and then read the samples, snapshot and JSON. Trim, quiet
 * time, hold and trigger count carry over from block to block, so the number and order of blocks
 * fed are part of each scenario. The last test repeats the basic case inside a RackChain, with the
 * peak reaching the guard in different ways.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "rack/chain/OutputGuard.h"
#include "support/ManualClock.h"
#include "support/MemberNames.h"

#include <gtest/gtest.h>

#include <limits>

namespace morlex
{
namespace
{
// At this rate the default block of 480 samples lasts 10 ms, and the 5 ms ramp takes 240 samples.
constexpr double rate = 48000.0;

/** One block of a constant value through the guard; returns the block. */
juce::AudioBuffer<float> guardBlock (OutputGuard& guard, float value, float inputPeak, int latency = 0, int length = 480)
{
    juce::AudioBuffer<float> block (2, length);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), value, length);
    guard.process (block, inputPeak, latency);
    return block;
}

// Feeds whole 10 ms blocks, dropping any remainder: 0.5 s becomes 50 blocks. The guard keeps its
// state between calls, so consecutive feeds add up.
void feed (OutputGuard& guard, float value, float inputPeak, double seconds)
{
    for (int b = 0; b < (int) (seconds * rate / 480.0); ++b)
        guardBlock (guard, value, inputPeak);
}
} // namespace

TEST (OutputGuard, ARunawayPeakIsPulledDownToMinusOneDbfsInFiveMilliseconds)
{
    OutputGuard guard;
    guard.setSampleRate (rate);
    const auto block = guardBlock (guard, 4.0f, 0.5f, 0, 512);

    const auto s = guard.snapshot (0);
    EXPECT_TRUE (s.active);
    // The trim is a positive number of dB taken off: a peak of 4.0 is 12.04 dB above full scale,
    // plus 1 dB to reach -1 dBFS.
    EXPECT_NEAR (s.trimDb, 13.04f, 0.01f);
    EXPECT_EQ (s.triggeredCount, 1u);
    EXPECT_LT (block.getSample (0, 0), 4.0f);
    EXPECT_GT (block.getSample (0, 100), 0.8912509f) << "still ramping after 100 samples";
    EXPECT_NEAR (block.getSample (0, 239), 0.8912509f, 1.0e-4f) << "the 5 ms ramp ends at -1 dBFS";
    EXPECT_NEAR (block.getSample (1, 511), 0.8912509f, 1.0e-4f);

    // Louder still while engaged: the gain goes further down without counting a new trigger.
    const auto louder = guardBlock (guard, 8.0f, 0.5f);
    EXPECT_NEAR (louder.getSample (0, 479), 0.8912509f, 1.0e-4f);
    EXPECT_EQ (guard.snapshot (0).triggeredCount, 1u);
}

TEST (OutputGuard, APeakThatEnteredTheChainWithinItsLatencyIsLeftAlone)
{
    struct Case
    {
        int latency;
        bool engages;
    };
    // The loud input came one 480-sample block before the loud output.
    for (const auto& c : { Case { 0, true }, Case { 100, false }, Case { 2000, false } })
    {
        SCOPED_TRACE (c.latency);
        OutputGuard guard;
        guard.setSampleRate (rate);
        // Loud input with a quiet output, then the reverse. With latency 0 the earlier input no
        // longer explains the loud output; a latency of 100 samples already reaches back into the
        // previous block.
        guardBlock (guard, 0.1f, 4.0f, c.latency);
        guardBlock (guard, 4.0f, 0.5f, c.latency);
        EXPECT_EQ (guard.snapshot (0).active, c.engages);
    }
}

TEST (OutputGuard, ItLetsGoAfterTenSecondsBelowFullScaleButNotWhileTheOutputTouchesIt)
{
    OutputGuard guard;
    guard.setSampleRate (rate);
    guardBlock (guard, 4.0f, 0.5f);
    ASSERT_TRUE (guard.snapshot (0).active);

    // The level is judged before the trim: 1.0 leaves the guard at about 0.22, yet it still counts
    // as touching full scale.
    feed (guard, 1.0f, 0.5f, 11.0);
    EXPECT_TRUE (guard.snapshot (0).active) << "full scale resets the quiet time";

    feed (guard, 0.5f, 0.5f, 9.9);
    EXPECT_TRUE (guard.snapshot (0).active);
    // 9.9 s and 0.2 s together pass the ten-second mark by about 0.1 s, so the 0.5 s ramp back to
    // unity has begun but is far from done.
    feed (guard, 0.5f, 0.5f, 0.2);
    EXPECT_FALSE (guard.snapshot (0).active) << "released after 10 s below full scale";
    // The reported trim drops to zero on release, while the gain actually applied is still
    // climbing, as the next block shows.
    EXPECT_EQ (guard.snapshot (0).trimDb, 0.0f);
    const auto ramping = guardBlock (guard, 0.5f, 0.5f);
    EXPECT_LT (ramping.getSample (0, 479), 0.5f) << "the way back to unity takes 0.5 s";
    feed (guard, 0.5f, 0.5f, 0.5);
    EXPECT_FLOAT_EQ (guardBlock (guard, 0.5f, 0.5f).getSample (0, 0), 0.5f);
}

TEST (OutputGuard, ARequestedReleaseIsImmediateWhenAskedAndHoldsOffReEngaging)
{
    test::ManualClock clock;
    // The manual clock governs how long the JSON shows the release; the hold against re-engaging
    // is counted in processed samples. That is why the flag can expire below before another block
    // has run.
    OutputGuard guard (clock.clock());
    guard.setSampleRate (rate);
    guardBlock (guard, 4.0f, 0.5f);
    EXPECT_FALSE ((bool) guard.toJson()["releasing"]);
    guard.requestRelease (true);
    EXPECT_TRUE ((bool) guard.toJson()["releasing"]);
    clock.ms += 999;
    EXPECT_TRUE ((bool) guard.toJson()["releasing"]) << "a release is shown as releasing for a second";
    clock.ms += 1;
    EXPECT_FALSE ((bool) guard.toJson()["releasing"]);

    // The hold after a release: 50 ms plus the latency (at most 250 ms) of audio already in the chain.
    const auto first = guardBlock (guard, 4.0f, 0.5f);
    EXPECT_FLOAT_EQ (first.getSample (0, 0), 4.0f) << "back at unity at once";
    EXPECT_FALSE (guard.snapshot (0).active);
    // With latency 0 the hold is 2400 samples, or five blocks of 480: the one above and these
    // four. The sixth block may engage the guard again.
    for (int b = 0; b < 4; ++b)
        guardBlock (guard, 4.0f, 0.5f);
    EXPECT_FALSE (guard.snapshot (0).active) << "2400 samples of hold";
    guardBlock (guard, 4.0f, 0.5f);
    EXPECT_TRUE (guard.snapshot (0).active);
    EXPECT_EQ (guard.snapshot (0).triggeredCount, 2u);
}

TEST (OutputGuard, AFreshStartIsTheGuardAsNewWithNothingHeldOrCounted)
{
    OutputGuard guard;
    guard.setSampleRate (rate);
    feed (guard, 4.0f, 0.5f, 0.1);
    ASSERT_TRUE (guard.snapshot (0).active);

    // A loud block after the fresh start ramps down from unity, not from the trim of before, and
    // engages the guard again at once: no trim, hold, history or count is left of what came before.
    guard.requestFreshStart();
    const auto first = guardBlock (guard, 4.0f, 0.5f);
    // Had the old trim survived, this sample would be near 0.89; the tolerance leaves room for the
    // first step of the new ramp.
    EXPECT_NEAR (first.getSample (0, 0), 4.0f, 0.05f);
    const auto after = guard.snapshot (0);
    EXPECT_TRUE (after.active);
    EXPECT_EQ (after.triggeredCount, 1u);
    EXPECT_NEAR (after.trimDb, 13.04f, 0.01f);

    guard.requestFreshStart();
    const auto quiet = guardBlock (guard, 0.5f, 0.5f);
    // An ordinary release would still be ramping up here, so an exact 0.5 shows that the fresh
    // start skips the 0.5 s way back.
    EXPECT_FLOAT_EQ (quiet.getSample (0, 479), 0.5f);
    EXPECT_FALSE (guard.snapshot (0).active);
    EXPECT_EQ (guard.snapshot (0).triggeredCount, 0u);
}

TEST (OutputGuard, ANonFiniteBlockIsSilencedAndCountedInTheJson)
{
    OutputGuard guard;
    guard.setSampleRate (rate);
    // The member is left out until a bad block has been counted, so a reader must not expect it to
    // be there.
    EXPECT_FALSE (guard.toJson().hasProperty ("non_finite_blocks"));

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    // A valid sample in the other channel: one NaN must silence the whole block, not just its own
    // sample or channel.
    block.setSample (0, 0, 0.5f);
    block.setSample (1, 10, std::numeric_limits<float>::quiet_NaN());
    guard.process (block, 0.5f, 0);
    EXPECT_EQ (block.getMagnitude (0, 0, 64), 0.0f);
    EXPECT_EQ (block.getSample (1, 10), 0.0f);

    const auto json = guard.toJson();
    // Compares the joined names, so a change in the members' order fails as well as a missing or
    // extra one.
    EXPECT_EQ (test::memberNames (json).joinIntoString (","), "active,trim_db,triggered_count,releasing,non_finite_blocks");
    EXPECT_EQ ((int) json["non_finite_blocks"], 1);
    EXPECT_FALSE ((bool) json["active"]);
}

TEST (OutputGuard, InTheChainALoudSlotComesOutAtMinusOneDbfs)
{
    // At unity gain with slot levels on the guard takes the output's peak from the last slot's
    // level pass; otherwise it reads the output itself. Each way it must see the runaway peak.
    const struct
    {
        const char* name;
        bool slotLevels;
        float outputGainDb;
    } rows[] = {
        { "slot levels on, unity gain", true, 0.0f },
        { "slot levels off, unity gain", false, 0.0f },
        { "slot levels on, output gain -1 dB", true, -1.0f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        RackChain chain (test::formatManager());
        chain.prepare (rate, 480, 2);
        test::appendHosted (chain, fixtures::kFxLoud); // x4
        chain.getSlotLevels().setActive (row.slotLevels);
        chain.setOutputGainDb (row.outputGainDb);

        juce::MidiBuffer midi;
        juce::AudioBuffer<float> block (2, 480);
        // The block is refilled on each pass because process works in place. The second pass
        // starts after the 240-sample ramp of the first.
        for (int b = 0; b < 2; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.9f, 480);
            chain.process (block, midi, nullptr);
        }
        // Input 0.9 times 4 gives 3.6, or about 3.21 after the -1 dB output gain. Trimming that
        // row by the slot's 3.6 instead of the real output peak would end near 0.79.
        EXPECT_NEAR (block.getSample (0, 479), 0.8912509f, 1.0e-4f);
        EXPECT_TRUE (chain.getOutputGuard().snapshot (0).active);
    }
}
} // namespace morlex
