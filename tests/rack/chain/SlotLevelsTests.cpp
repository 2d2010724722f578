/*
 * Checks the level statistics a chain keeps per slot: the level going in, the level coming out and
 * the change between them, read back as one report entry per slot. Some tests play a sine through
 * hosted fixtures with process(); another hands ready-made Stats straight to beginSlot() and
 * endSlot(), which gives it exact control over when a window restarts. The last test uses no chain
 * and compares SlotLevels::measure() with a plain sum over the same samples.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
// A block of 480 frames lasts 0.01 s at this rate, so the window lengths expected below are block
// counts divided by 100.
constexpr double rate = 48000.0;

// Plays a 1 kHz sine, equal on both channels. One period is 48 samples, so a block holds ten whole
// periods: its RMS is amplitude / sqrt (2), its peak is the amplitude itself, and a later call,
// which starts at phase zero again, joins on without a jump.
void playSine (RackChain& chain, int blocks, float amplitude)
{
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block (2, 480);
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < 480; ++i)
        {
            const auto v = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (b * 480 + i) / rate);
            block.setSample (0, i, v);
            block.setSample (1, i, v);
        }
        chain.process (block, midi, nullptr);
    }
}

// True only if each level is present and null and the window is 0. hasProperty() is needed because
// reading a missing key from a var gives void as well.
bool levelsAreNull (const juce::var& slot)
{
    for (auto* key : { "rms_in_db", "rms_out_db", "rms_change_db", "peak_in_db", "peak_out_db", "peak_change_db",
                       "crest_in_db", "crest_out_db" })
        if (! slot.hasProperty (key) || ! slot[key].isVoid())
            return false;
    return (double) slot["window_s"] == 0.0;
}

/** One simulated piece through placeholder slots, recording the same statistics in and out. */
void simulatePiece (RackChain& chain, const SlotLevels::Stats& stats, std::vector<bool> bypassed = {})
{
    ASSERT_TRUE (chain.getSlotLevels().isActive());
    for (int n = 0; n < chain.size(); ++n)
    {
        const bool b = n < (int) bypassed.size() && bypassed[(size_t) n];
        // The instance id goes along with the index so that a new plug-in at the same position can
        // be told from the old one.
        chain.getSlotLevels().beginSlot (n, chain.instanceIdAt (n), b, stats);
        chain.getSlotLevels().endSlot (n, stats);
    }
}
} // namespace

TEST (SlotLevels, EachSlotReportsWhatItsPlugInDidToTheLevel)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 480, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::appendHosted (chain, fixtures::kFxGain);
    test::appendHosted (chain, fixtures::kFxLatency);
    test::setParameter (*chain.processorAt (1), "Gain", test::fixtureGain (6.0f));
    chain.setBypass (2, true);
    playSine (chain, 100, 0.5f);

    const auto report = chain.getSlotLevels().report (chain);
    ASSERT_EQ (report.size(), 3);
    const auto& unity = report[0];
    EXPECT_EQ (unity["name"].toString(), "FxGain");
    EXPECT_NEAR ((double) unity["window_s"], 1.0, 1.0e-9);
    EXPECT_NEAR ((double) unity["rms_in_db"], 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 0.01);
    EXPECT_EQ ((double) unity["rms_change_db"], 0.0) << "a plug-in that puts out its input changes nothing";
    EXPECT_EQ ((double) unity["peak_change_db"], 0.0);
    // Crest is peak over RMS, which is sqrt (2) for a sine: 20 * log10 (1.414) = 3.01 dB.
    EXPECT_NEAR ((double) unity["crest_in_db"], 3.01, 0.01);

    EXPECT_NEAR ((double) report[1]["rms_change_db"], 6.0, 0.001);
    EXPECT_NEAR ((double) report[1]["peak_change_db"], 6.0, 0.01);

    const auto& bypassed = report[2];
    EXPECT_TRUE ((bool) bypassed["bypassed"]);
    EXPECT_EQ ((int) bypassed["latency_samples"], 100);
    // Measuring an output delayed by 100 samples would miss that many of the window's 48000 and
    // show about -0.009 dB, so an exact 0 means the delay does not count.
    EXPECT_EQ ((double) bypassed["rms_change_db"], 0.0) << "a bypassed slot reports no change, delayed or not";
    EXPECT_EQ ((double) bypassed["peak_change_db"], 0.0);
}

TEST (SlotLevels, SilenceReportsTheFloorWithoutChanges)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 480, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    playSine (chain, 10, 0.0f);
    const auto slot = chain.getSlotLevels().report (chain)[0];
    EXPECT_EQ ((double) slot["rms_in_db"], -120.0);
    EXPECT_EQ ((double) slot["peak_in_db"], -120.0);
    // Null rather than 0.0, which is what a signal that passed unchanged reports.
    EXPECT_TRUE (slot["rms_change_db"].isVoid());
    EXPECT_TRUE (slot["peak_change_db"].isVoid());
    EXPECT_EQ ((double) slot["crest_in_db"], 0.0);
    EXPECT_EQ ((double) slot["crest_out_db"], 0.0);
}

TEST (SlotLevels, WindowsRestartPerSlotOnANewPlugInABypassChangeOrNonFiniteInput)
{
    RackChain chain (test::formatManager());
    for (int i = 0; i < 5; ++i)
        chain.insertSlot (chain.makePlaceholder ({}, {}, "", false), 0);
    // chain.prepare() is not called in this test, so the levels get their rate here; window_s
    // needs it to turn frames into seconds.
    chain.getSlotLevels().prepare (rate);
    SlotLevels::Stats stats;
    // The sum for 960 samples (480 frames, two channels) of magnitude 0.5: each adds 0.25, 240 in
    // total.
    stats.sumSquares = 480.0 * 2 * 0.25;
    stats.peak = 0.5f;
    stats.frames = 480;
    stats.samples = 960;
    for (int b = 0; b < 10; ++b)
        simulatePiece (chain, stats);

    const auto windowOf = [&] (int slot) { return (double) chain.getSlotLevels().report (chain)[slot]["window_s"]; };
    EXPECT_NEAR (windowOf (3), 0.1, 1.0e-9);

    // A new plug-in in slot 3, then a bypass of slot 1: only those windows start again.
    chain.insertSlot (chain.makePlaceholder ({}, {}, "", false), chain.instanceIdAt (3));
    chain.setBypass (1, true);
    // The bypass has to be repeated here, because simulatePiece() passes its own list to
    // beginSlot() and does not ask the chain.
    simulatePiece (chain, stats, { false, true });
    // A restarted window holds only the piece just played, 480 / 48000 = 0.01 s, while slot 0 goes
    // on to eleven pieces, 0.11 s.
    EXPECT_NEAR (windowOf (3), 0.01, 1.0e-9);
    EXPECT_NEAR (windowOf (1), 0.01, 1.0e-9);
    EXPECT_NEAR (windowOf (0), 0.11, 1.0e-9);

    // Input that is not finite empties the window and reports nothing until finite audio passed.
    auto invalid = stats;
    invalid.sumSquares = std::numeric_limits<double>::infinity();
    invalid.valid = false;
    ASSERT_TRUE (chain.getSlotLevels().isActive());
    // Only the input is marked invalid and the output stays finite: bad input alone has to empty
    // the window.
    chain.getSlotLevels().beginSlot (4, chain.instanceIdAt (4), false, invalid);
    chain.getSlotLevels().endSlot (4, stats);
    EXPECT_TRUE (levelsAreNull (chain.getSlotLevels().report (chain)[4]));
    simulatePiece (chain, stats);
    EXPECT_NEAR (windowOf (4), 0.01, 1.0e-9);
}

TEST (SlotLevels, ARestartOrSwitchingOffLeavesEverySlotListedWithoutLevels)
{
    RackChain chain (test::formatManager());
    chain.prepare (rate, 480, 2);
    test::appendHosted (chain, fixtures::kFxGain);
    test::appendHosted (chain, fixtures::kFxLatency);
    playSine (chain, 5, 0.5f);

    chain.getSlotLevels().restart();
    const auto restarted = chain.getSlotLevels().report (chain);
    for (const auto& slot : *restarted.getArray())
        EXPECT_TRUE (levelsAreNull (slot));
    playSine (chain, 1, 0.5f);
    EXPECT_FALSE (levelsAreNull (chain.getSlotLevels().report (chain)[0]));

    // Switching off must also drop the levels of the block just played, while names and latencies
    // stay in the report.
    chain.getSlotLevels().setActive (false);
    playSine (chain, 5, 0.5f);
    const auto report = chain.getSlotLevels().report (chain);
    ASSERT_EQ (report.size(), 2);
    EXPECT_EQ (report[1]["name"].toString(), "FxLatency");
    EXPECT_EQ ((int) report[1]["latency_samples"], 100);
    EXPECT_TRUE (levelsAreNull (report[0]));
    EXPECT_TRUE (levelsAreNull (report[1]));
}
TEST (SlotLevels, ABlocksMeasureMatchesAPlainSumAtEveryLengthAndWhateverItHolds)
{
    // Lengths around the vector passes' strides and tails; a loud finite sample whose square
    // overflows a float; the peak on a negative sample and in a tail; views that start off any
    // vector boundary; NaN and infinity.
    struct Case
    {
        const char* name;
        int channels, length;
        int from;    // the measured view starts here
        int at;      // where the special sample goes (channel 0); -1 for none
        float value; // the special sample
        bool valid;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { "one sample", 1, 1, 0, -1, 0.0f, true },
        { "a stride less one", 2, 31, 0, -1, 0.0f, true },
        { "two wide strides", 2, 128, 0, -1, 0.0f, true },
        { "a wide stride and a tail", 2, 100, 0, -1, 0.0f, true },
        { "the chain's block", 2, 512, 0, -1, 0.0f, true },
        { "an odd block", 2, 500, 0, -1, 0.0f, true },
        { "negative peak inside a stride", 2, 512, 0, 70, -3.5f, true },
        { "peak past the last whole stride", 2, 500, 0, 485, -2.5f, true },
        { "peak in the tail", 2, 500, 0, 498, 2.75f, true },
        { "a square too large for a float", 2, 512, 0, 5, 1.0e20f, true },
        { "a view one sample in", 2, 512, 1, 3, -0.99f, true },
        { "a view four samples in", 2, 512, 4, 9, 1.5f, true },
        { "a view seven samples in, peak before the first boundary", 2, 300, 7, 10, -1.25f, true },
        { "NaN", 2, 512, 0, 300, nan, false },
        { "infinity", 2, 512, 0, 17, -inf, false },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        juce::AudioBuffer<float> block (row.channels, row.length);
        // The fixed seed gives the same noise in each run. It stays within -1 to 1, so a special
        // sample such as -3.5 is certain to be the peak.
        juce::Random random (7);
        for (int ch = 0; ch < row.channels; ++ch)
            for (int i = 0; i < row.length; ++i)
                block.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
        if (row.at >= 0)
            block.setSample (0, row.at, row.value);
        // The view shares the block's memory, so it really starts "from" samples in. row.at counts
        // from the start of the block: with from 7 and at 10, the special sample is at index 3 of
        // the view.
        const juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), row.channels, row.from,
                                             row.length - row.from);

        double sum = 0.0;
        float peak = 0.0f;
        for (int ch = 0; ch < row.channels; ++ch)
            for (int i = 0; i < view.getNumSamples(); ++i)
            {
                // Widened before multiplying: 1.0e20 squared is 1.0e40, beyond the largest float
                // (about 3.4e38) but no trouble for a double.
                sum += (double) view.getSample (ch, i) * view.getSample (ch, i);
                peak = juce::jmax (peak, std::abs (view.getSample (ch, i)));
            }

        const auto stats = SlotLevels::measure (view);
        EXPECT_EQ (stats.frames, view.getNumSamples());
        EXPECT_EQ (stats.samples, view.getNumSamples() * row.channels);
        EXPECT_EQ (stats.valid, row.valid);
        if (! row.valid)
            continue;
        // The peak is one of the samples and must match exactly. The sum may round differently
        // depending on the order of the additions, so its tolerance is relative and suits small
        // and huge totals alike.
        EXPECT_EQ (stats.peak, peak);
        EXPECT_NEAR (stats.sumSquares, sum, sum * 1.0e-5);
    }
}
} // namespace morlex
