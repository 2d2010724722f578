/*
 * Checks the taps that listen to a chain before its first slot and behind each slot that is not
 * bypassed, and the per-slot changes worked out from them. Taps are built from a chain, then fed
 * block by block, the input first and then the slots, and asked for a report; some tests do this
 * by hand and others let a capture render do it. Two things are proved throughout: latency is
 * lined up before levels are compared, and handing the analysis to worker threads leaves the
 * report unchanged to the last character.
 */
#include "CaptureScene.h"
#include "measure/meters/MeterSignals.h"

#include <gtest/gtest.h>

#include <thread>

namespace morlex
{
namespace
{
using test::captureRate;

// The parameter takes the latency as a fraction of 48,000 samples, so 2,400 becomes 0.05. The wait
// matters: taps built before the chain has taken in the new figure would be lined up with the old
// one.
void setLatency (RackChain& chain, int slot, int samples)
{
    test::setParameter (*chain.processorAt (slot), "Latency", (float) samples / 48000.0f);
    test::waitForReportedLatencies (chain);
}

juce::StringArray keysOf (const juce::var& object)
{
    // Properties keep the order in which they were set, so comparing the result also checks the
    // order. Anything but an object gives an empty list.
    juce::StringArray keys;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& property : dynamic->getProperties())
            keys.add (property.name.toString());
    return keys;
}

/** Frames of 100 ms that alternate between two levels, so misaligned frames read a mixture. */
juce::AudioBuffer<float> alternatingFrames (double seconds)
{
    auto signal = test::sine (2, seconds, captureRate, 1000.0, 1.0);
    // A frame is 4,800 samples: 0 to 4,799 are scaled by 0.3, 4,800 to 9,599 by 0.03, and so on,
    // which puts neighbours 20 dB apart.
    for (int i = 0; i < signal.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            signal.setSample (ch, i, signal.getSample (ch, i) * ((i / 4800) % 2 == 0 ? 0.3f : 0.03f));
    return signal;
}
} // namespace

TEST (SlotTaps, ABypassedSlotGetsNoTapAndThePlaceholderBehindItStillDoes)
{
    test::CaptureScene scene;
    scene.add (fixtures::kFxGain);
    scene.add (fixtures::kFxGain);
    const auto description = test::describePlugin (fixtures::kFxGain);
    // Inserted at 0, in front of the two gains, so the chain is placeholder, gain, gain, latency,
    // and the bypass below hits the first gain.
    ASSERT_TRUE (scene.chain.insertSlot (scene.chain.makePlaceholder (*description, {}, "not installed", false), 0));
    scene.add (fixtures::kFxLatency);
    scene.chain.setBypass (1, true);

    SlotTaps taps;
    taps.build (scene.chain, captureRate, 2, 1.0);
    ASSERT_EQ (taps.getTapCount(), 4); // the input, slots 0, 2 and 3
    const struct
    {
        // Indices into the taps, where 0 is the input and -1 means none. Slot 2 is compared with
        // tap 1, the placeholder's, because the bypassed slot between them has no tap of its own.
        int afterTap, beforeTap, latency;
    } expected[] = { { 1, 0, 0 }, { -1, 1, 0 }, { 2, 1, 0 }, { 3, 2, 100 } };
    ASSERT_EQ (taps.getEntries().size(), 4u);
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (i);
        const auto& entry = taps.getEntries()[(size_t) i];
        EXPECT_EQ (entry.slot, i);
        EXPECT_EQ (entry.bypassed, i == 1);
        EXPECT_EQ (entry.afterTap, expected[i].afterTap);
        EXPECT_EQ (entry.beforeTap, expected[i].beforeTap);
        EXPECT_EQ (entry.latency, expected[i].latency);
    }

    const auto report = taps.report();
    ASSERT_EQ (report.size(), 4);
    // A bypassed slot keeps its place in the list but carries no figures, so readers can index the
    // report by slot number.
    EXPECT_EQ (keysOf (report[1]), juce::StringArray ({ "slot", "name", "bypassed" }));
    EXPECT_EQ (report[1]["name"].toString(), "FxGain");
    const juce::StringArray measured { "slot", "name", "bypassed", "latency_samples", "level_change_db",
                                       "bands_delta_db", "side_bands_delta_db", "space_change" };
    // No block was ever fed, and still the measured slots have the full set of members.
    for (int slot : { 0, 2, 3 })
        EXPECT_EQ (keysOf (report[slot]), measured) << slot;
    EXPECT_EQ ((int) report[3]["latency_samples"], 100);
}

TEST (SlotTaps, EachTapIsDelayedByTheLatencyOfTheMeasuredSlotsUpToIt)
{
    const struct
    {
        const char* name;
        double seconds;
        // The length shared by all taps once the latest one is lined up: 480,000 less 64 + 128.
        // The skips add up along the chain, 0 at the input, 64 behind slot 0 and 192 behind slot
        // 1.
        juce::int64 measured;
        std::vector<juce::int64> skips;
    } rows[] = {
        { "10 s: the windows move by the latency", 10.0, 480000 - 192, { 0, 64, 192 } },
        { "80 ms: too short to move, the whole length", 0.08, 3840, { 0, 0, 0 } },
    };
    test::CaptureScene scene;
    scene.add (fixtures::kFxLatency);
    scene.add (fixtures::kFxLatency);
    setLatency (scene.chain, 0, 64);
    setLatency (scene.chain, 1, 128);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Made afresh for each row, while the chain and its latencies stay the same, so the length
        // given to build() is the only thing that differs.
        SlotTaps taps;
        taps.build (scene.chain, captureRate, 2, row.seconds);
        EXPECT_EQ (taps.getMeasuredLength(), row.measured);
        std::vector<juce::int64> skips;
        for (int i = 0; i < taps.getTapCount(); ++i)
            skips.push_back (taps.getSkipSamples (i));
        EXPECT_EQ (skips, row.skips);
    }
}

TEST (SlotTaps, ACaptureMeasuresWhatEachSlotChangedWithItsLatencyLinedUp)
{
    // Half a frame of latency: without alignment every frame after it would mix two levels.
    // A bypassed latent slot still delays the chain's path, so the taps after it move too.
    const struct
    {
        const char* name;
        bool latencyBypassed;
        // Runs in parallel with the changes: entry i of one belongs to entry i of the other. A
        // bypassed slot is left out of both.
        std::vector<int> measuredSlots;
        std::vector<double> changes;
    } rows[] = {
        { "a latent slot, then +6 dB", false, { 0, 1 }, { 0.0, 6.0 } },
        { "a bypassed latent slot, then +6 dB", true, { 1 }, { 6.0 } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        test::CaptureScene scene;
        scene.add (fixtures::kFxLatency);
        scene.add (fixtures::kFxGain);
        setLatency (scene.chain, 0, 2400);
        test::setParameter (*scene.chain.processorAt (1), "Gain", test::fixtureGain (6.0f));
        scene.chain.setBypass (0, row.latencyBypassed);

        SlotTaps taps;
        scene.capture (test::clipOf (alternatingFrames (4.0)), &taps);
        // The same in both rows, 192,000 less 2,400, since a bypassed slot goes on delaying the
        // audio.
        EXPECT_EQ (taps.getMeasuredLength(), 192000 - 2400);
        EXPECT_EQ (taps.getSkipSamples (taps.getTapCount() - 1), 2400);

        const auto report = taps.report();
        ASSERT_EQ (report.size(), 2);
        for (size_t i = 0; i < row.measuredSlots.size(); ++i)
        {
            const int slot = row.measuredSlots[i];
            const double change = row.changes[i];
            SCOPED_TRACE (slot);
            const auto level = report[slot]["level_change_db"];
            EXPECT_NEAR ((double) level["median"], change, 0.05);
            // The outer percentiles must agree with the median. Frames that straddle two levels
            // would pull them apart even where the median still looked right.
            EXPECT_NEAR ((double) level["p10"], change, 0.05);
            EXPECT_NEAR ((double) level["p90"], change, 0.05);
            // The 189,600 samples measured hold 39 whole frames of 4,800, so 30 leaves some room
            // while a report built on a handful of frames fails.
            EXPECT_GE ((int) level["frames"], 30);

            // The loudness change is taken out of the bands: a plain gain leaves them where they were.
            const auto bands = report[slot]["bands_delta_db"];
            ASSERT_TRUE (bands.isArray());
            // Bands without a figure are void and passed over; the count makes sure that the loop
            // compared at least one.
            int compared = 0;
            for (int band = 0; band < bands.size(); ++band)
                if (! bands[band].isVoid())
                {
                    EXPECT_NEAR ((double) bands[band], 0.0, 0.1) << "band " << band;
                    ++compared;
                }
            EXPECT_GT (compared, 0);
        }
    }
}

TEST (SlotTapsConcurrency, WorkersBesideTheRenderReportWhatTheRenderingThreadAloneReports)
{
    // A latent slot between two gains; the clip's frames alternate so any block analysed out of
    // turn, or twice, or not at all moves the figures.
    const auto clip = test::clipOf (alternatingFrames (3.0));
    struct Outcome
    {
        juce::String report;
        // A value no run can report, so a render that never got that far is noticed.
        int workers = -1;
    };
    const auto captureWith = [&clip] (int maxWorkers)
    {
        test::CaptureScene scene;
        scene.add (fixtures::kFxGain);
        scene.add (fixtures::kFxLatency);
        scene.add (fixtures::kFxGain);
        setLatency (scene.chain, 1, 300);
        test::setParameter (*scene.chain.processorAt (2), "Gain", test::fixtureGain (-4.0f));
        scene.ready (clip);
        Outcome outcome;
        // Off the message thread, as a capture worker renders.
        std::thread render ([&]
        {
            // The argument limits how many workers may help; with 0 the rendering thread does the
            // analysis itself, which gives the reference report.
            SlotTaps taps (maxWorkers);
            CaptureRender capture (scene.chain, scene.meters, scene.playHead, clip, clip.sampleRange (0.0, 0.0), &taps);
            // The largest int sets no practical limit on the blocks, so this single call has to
            // render the clip to its end.
            EXPECT_TRUE (capture.renderBlocks (std::numeric_limits<int>::max()));
            outcome.workers = taps.getWorkerCount();
            outcome.report = juce::JSON::toString (taps.report(), true);
        });
        // Joined before the outcome is returned, because the thread writes into it by reference.
        render.join();
        return outcome;
    };

    const auto alone = captureWith (0);
    EXPECT_EQ (alone.workers, 0);
    for (int workers : { 1, 3 })
    {
        SCOPED_TRACE (workers);
        const auto spread = captureWith (workers);
        EXPECT_EQ (spread.workers, workers);
        // Compared as JSON text, so a difference in the last printed digit fails. Blocks must
        // therefore be taken in the order they were rendered, whichever thread analyses them.
        EXPECT_EQ (spread.report, alone.report);
    }
}

TEST (SlotTapsConcurrency, BlocksLongerThanAQueuePlaceAreAnalysedInTheirTurn)
{
    test::CaptureScene scene;
    scene.add (fixtures::kFxGain);
    const auto noise = test::pinkNoise (2, 3.0, captureRate, 0.5);
    const auto reportWith = [&] (int maxWorkers)
    {
        juce::String report;
        std::thread render ([&]
        {
            SlotTaps taps (maxWorkers);
            taps.build (scene.chain, captureRate, 2, 3.0);
            // Short and long blocks in turn: the long ones do not fit a place of the queue.
            for (int at = 0, k = 0; at < noise.getNumSamples(); ++k)
            {
                // Lengths go 512, 4,096, 512 and so on, cut to what is left: after 31 pairs 1,152
                // of the 144,000 samples remain, taken as 512 and 640.
                const int length = juce::jmin (k % 2 == 0 ? 512 : 4096, noise.getNumSamples() - at);
                juce::AudioBuffer<float> block (2, length);
                for (int ch = 0; ch < 2; ++ch)
                    block.copyFrom (ch, 0, noise, ch, at, length);
                taps.tapInput (block);
                // Changes the block in place right after it was tapped. A tap that went on reading
                // the caller's buffer once it had returned would see the halved samples.
                block.applyGain (0.5f);
                taps.tapSlot (0, block);
                at += length;
            }
            report = juce::JSON::toString (taps.report(), true);
        });
        render.join();
        return report;
    };
    EXPECT_EQ (reportWith (2), reportWith (0));
}

TEST (SlotTaps, AMonoBlockHasASilentSide)
{
    const struct
    {
        const char* name;
        int inputChannels;
        // The gain of the right channel against the left. The side is their difference, so 1
        // cancels it and 0 leaves half of the left channel in it; a mono block must not be taken
        // for the latter.
        float right;
        bool sideHeard;
    } rows[] = {
        { "a mono block", 1, 0.0f, false },
        { "a stereo block with a silent right", 2, 0.0f, true },
        { "a stereo block, both channels alike", 2, 1.0f, false },
    };
    test::CaptureScene scene;
    scene.add (fixtures::kFxGain);
    const auto tone = test::sine (1, 4.0, captureRate, 1000.0, 0.3);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SlotTaps taps;
        taps.build (scene.chain, captureRate, 2, 4.0);
        juce::AudioBuffer<float> block (row.inputChannels, 512);
        // Four seconds are exactly 375 blocks of 512, so no samples are left over.
        for (int at = 0; at + 512 <= tone.getNumSamples(); at += 512)
        {
            block.copyFrom (0, 0, tone, 0, at, 512);
            // Equal gains at both ends make the ramp a plain scaled copy.
            if (row.inputChannels == 2)
                block.copyFromWithRamp (1, 0, tone.getReadPointer (0, at), 512, row.right, row.right);
            taps.tapInput (block);
            taps.tapSlot (0, block);
        }
        const auto report = taps.report();
        const auto side = report[0]["side_bands_delta_db"];
        ASSERT_TRUE (side.isArray());
        int heard = 0;
        for (int band = 0; band < side.size(); ++band)
            heard += side[band].isVoid() ? 0 : 1;
        // Any band with a figure counts as heard; how many there are depends on the tone and is
        // not fixed here.
        EXPECT_EQ (heard > 0, row.sideHeard);
        EXPECT_TRUE (report[0]["bands_delta_db"].isArray());
    }
}

TEST (SlotTaps, AnEmptyChainReportsAnEmptyListAndTapsNothingForUnknownSlots)
{
    test::CaptureScene scene;
    SlotTaps taps;
    // Asking for a report before build() is allowed and gives an empty list.
    EXPECT_EQ (taps.report().size(), 0);
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    taps.tapInput (block); // before any build: nothing to feed
    taps.build (scene.chain, captureRate, 2, 1.0);
    // The input has its tap even when the chain has no slots.
    EXPECT_EQ (taps.getTapCount(), 1);
    taps.tapInput (block);
    // The chain has no slot 5, so the block is ignored and the report stays an empty array rather
    // than void.
    taps.tapSlot (5, block);
    const auto report = taps.report();
    EXPECT_TRUE (report.isArray());
    EXPECT_EQ (report.size(), 0);
}
} // namespace morlex
