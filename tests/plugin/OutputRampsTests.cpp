/*
 * Sends blocks of ones through the two output gain stages, so every output sample is the gain that
 * was applied to it. OutputTrimRamp moves to a level in decibels and MuteRamp dips to silence;
 * both store a setting in `set` and approach it sample by sample in `process`. The tests also read
 * the stages' members directly, to tell the stored setting from the gain currently running. Beyond
 * the ramps they cover when a trim is dropped, when a dip ends by itself, and how both stages are
 * held at unity.
 */
#include "plugin/MuteRamp.h"
#include "plugin/OutputTrimRamp.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;

juce::AudioBuffer<float> ones (int samples)
{
    juce::AudioBuffer<float> buffer (2, samples);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 1.0f, samples);
    return buffer;
}

/** Runs blocks of ones through process and returns every output sample of channel 0. */
template <typename Ramp>
std::vector<float> render (Ramp& ramp, int blocks, int blockSize)
{
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b)
    {
        auto buffer = ones (blockSize);
        ramp.process (buffer);
        for (int i = 0; i < blockSize; ++i)
        {
            // Both channels must get the same gain at each sample, which is why returning channel
            // 0 is enough.
            EXPECT_FLOAT_EQ (buffer.getSample (0, i), buffer.getSample (1, i));
            out.push_back (buffer.getSample (0, i));
        }
    }
    return out;
}
} // namespace

TEST (OutputTrimRamp, RampsToTheTrimOverTwentyMillisecondsAcrossBlocksAndBackToUntouchedAudio)
{
    OutputTrimRamp trim;
    trim.setRampLength (rate);
    // 20 ms at 48000 Hz is 960 samples.
    ASSERT_EQ (trim.ramp.rampLength, 960);

    trim.set (6.0f, false, 1);
    const auto target = std::pow (10.0f, 0.3f);
    const auto up = render (trim, 4, 256); // 1024 samples: the ramp ends inside the fourth block
    EXPECT_NEAR (up[0], 1.0f, 1.0e-3f);
    // The ramp is linear in gain, not in decibels: the target is about 1.995, so sample 479 is
    // near 1.497. One step is about 0.001, and the tolerance allows for two.
    EXPECT_NEAR (up[479], 1.0f + (target - 1.0f) * 479.0f / 960.0f, 2.0e-3f);
    for (size_t i = 1; i < 960; ++i)
        ASSERT_GE (up[i], up[i - 1]) << "sample " << i;
    for (size_t i = 960; i < up.size(); ++i)
        ASSERT_NEAR (up[i], target, 1.0e-5f) << "sample " << i;

    trim.set (0.0f, false, 1);
    // `active` follows the setting, not the audio: it is false at once, while the ramp back to
    // unity has yet to run.
    EXPECT_FALSE (trim.active);
    const auto down = render (trim, 4, 256);
    EXPECT_NEAR (down[0], target, 1.0e-3f);
    EXPECT_NEAR (down.back(), 1.0f, 1.0e-6f);

    // Settled at unity the stage leaves the block alone.
    auto untouched = ones (64);
    trim.process (untouched);
    EXPECT_EQ (untouched.getSample (1, 63), 1.0f);
    EXPECT_EQ (trim.ramp.remaining, 0);
}

TEST (OutputTrimRamp, SettingClampsAndTheKeepRuleDropsTheTrim)
{
    struct Case
    {
        const char* name;
        float dB;
        float stored;
        bool active;
    };
    // The range ends at 12 dB either way. A value that is not a number is stored as 0 dB but still
    // counts as active, unlike a plain zero.
    const Case cases[] = {
        { "above the range", 20.0f, 12.0f, true },
        { "below the range", -30.0f, -12.0f, true },
        { "not a number", std::nanf (""), 0.0f, true },
        { "zero", 0.0f, 0.0f, false },
        { "inside", -3.5f, -3.5f, true },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        OutputTrimRamp trim;
        trim.set (row.dB, false, 7);
        EXPECT_EQ (trim.gainDb.load(), row.stored);
        EXPECT_EQ (trim.active, row.active);
        EXPECT_EQ (trim.revisionAtSet, 7);
    }

    OutputTrimRamp byRevision;
    byRevision.set (4.0f, false, 7);
    byRevision.applyKeepRule (false, 7);
    EXPECT_EQ (byRevision.gainDb.load(), 4.0f);
    byRevision.applyKeepRule (true, 8);
    EXPECT_FALSE (byRevision.active);
    EXPECT_EQ (byRevision.gainDb.load(), 0.0f);

    // For a trim set with the flag true, the flag decides: revision 99 leaves it alone, and the
    // flag turning false drops it even though the revision is still 7.
    OutputTrimRamp whileBypassed;
    whileBypassed.set (-4.0f, true, 7);
    whileBypassed.applyKeepRule (true, 99);
    EXPECT_EQ (whileBypassed.gainDb.load(), -4.0f);
    whileBypassed.applyKeepRule (false, 7);
    EXPECT_EQ (whileBypassed.gainDb.load(), 0.0f);
}

TEST (MuteRamp, DipsToSilenceOverEightMillisecondsThenZeroesAndFlagsWholeBlocks)
{
    MuteRamp mute;
    mute.setRampLength (rate);
    ASSERT_EQ (mute.ramp.rampLength, 384);

    mute.set (true, 1000);
    auto first = ones (512);
    mute.process (first);
    EXPECT_NEAR (first.getSample (0, 0), 1.0f, 1.0e-6f);
    EXPECT_NEAR (first.getSample (0, 192), 0.5f, 1.0e-2f);
    for (int i = 384; i < 512; ++i)
        ASSERT_EQ (first.getSample (1, i), 0.0f) << "sample " << i;
    // The first block still carries the ramp, so it may not be flagged as cleared. The flag
    // belongs to the next block, which is silent from its first sample.
    EXPECT_FALSE (first.hasBeenCleared());

    auto later = ones (512);
    mute.process (later);
    EXPECT_TRUE (later.hasBeenCleared());
    EXPECT_EQ (later.getSample (0, 100), 0.0f);

    mute.set (false, 1100);
    const auto up = render (mute, 1, 512);
    EXPECT_NEAR (up[0], 0.0f, 1.0e-6f);
    EXPECT_NEAR (up[192], 0.5f, 1.0e-2f);
    EXPECT_EQ (up[400], 1.0f);
}

TEST (MuteRamp, ADipIsLiftedFourSecondsAfterItWasSetAcrossTheCounterWrap)
{
    MuteRamp mute;
    // The wrap comes 256 ms later, so the time 4000 ms on reads as 3744. Only an unsigned
    // difference, 3744 - 0xffffff00 = 4000, gives the true age; comparing the two times directly
    // would not.
    const std::uint32_t setAt = 0xffffff00u; // the millisecond counter wraps soon after
    mute.set (true, setAt);
    mute.applyTimeLimit (setAt + 3999u);
    EXPECT_TRUE (mute.muted.load());
    mute.applyTimeLimit (setAt + 4000u);
    EXPECT_FALSE (mute.muted.load());
}

TEST (OutputRamps, WithoutPreparationARampLastsOneBlock)
{
    OutputTrimRamp trim;
    // setRampLength was not called, so the ramp takes the 100 samples of the first block, and the
    // second block starts at the target.
    trim.set (-6.0f, false, 1);
    const auto out = render (trim, 2, 100);
    EXPECT_NEAR (out[99], std::pow (10.0f, -0.3f), 0.01f); // one ramp step away
    EXPECT_NEAR (out[100], std::pow (10.0f, -0.3f), 1.0e-5f);

    MuteRamp mute;
    mute.set (true, 0);
    const auto dipped = render (mute, 2, 100);
    EXPECT_NEAR (dipped[99], 0.0f, 0.011f);
    EXPECT_EQ (dipped[150], 0.0f);
}

TEST (OutputRamps, HoldingAtUnityLeavesTheAudioAndTheSettingsThenRampsInAgain)
{
    OutputTrimRamp trim;
    trim.setRampLength (rate);
    trim.set (6.0f, false, 1);
    MuteRamp mute;
    mute.setRampLength (rate);
    mute.set (true, 0);

    // 2000 samples outlast the ramp of 960, so the trim has settled near 1.995 and the hold has a
    // gain to reset.
    render (trim, 1, 2000);
    trim.holdAtUnity();
    mute.holdAtUnity();
    EXPECT_EQ (trim.ramp.currentGain, 1.0f);
    EXPECT_EQ (trim.gainDb.load(), 6.0f);
    EXPECT_TRUE (mute.muted.load());

    // Back in real time both start again from unity.
    const auto again = render (trim, 1, 2000);
    EXPECT_NEAR (again[0], 1.0f, 1.0e-3f);
    EXPECT_NEAR (again[1500], std::pow (10.0f, 0.3f), 1.0e-5f);
    const auto dipped = render (mute, 1, 512);
    EXPECT_NEAR (dipped[0], 1.0f, 1.0e-6f);
    EXPECT_EQ (dipped[500], 0.0f);
}
} // namespace morlex
