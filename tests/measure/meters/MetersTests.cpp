/*
 * Tests Meters through its public calls: frame phases, latency, the mono ring, reset, switching,
 * capture mode and deferred configuration. Most tests prepare a Meters, push blocks to the input
 * and output sides and compare the report with values worked out from the signal. A 1 kHz sine of
 * amplitude 0.5 on both channels serves as the common yardstick. The last two tests look at the
 * audio thread: what a configuration does while a push is still running, and whether pushing
 * allocates or blocks.
 */
#include "measure/meters/Meters.h"
#include "MeterSignals.h"
#include "support/AudioThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;

TEST (MetersTest, FramePhasesStepAroundTheHopSoMetersOfOneProcessDoNotMeet)
{
    // Successive phases step by -782 modulo 2048: 0, 1266, 484, 1750, 968, ...
    auto previous = Meters::nextFramePhase();
    for (int i = 0; i < 8; ++i)
    {
        const auto next = Meters::nextFramePhase();
        EXPECT_GE (next, 0);
        EXPECT_LT (next, 2048);
        // Adding 1266 equals subtracting 782 modulo 2048 and keeps the left operand of % from
        // going negative: 1266 + 1266 = 2532, which leaves 484.
        EXPECT_EQ ((previous + 1266) % 2048, next);
        previous = next;
    }
    // A Meters takes its phase when it is constructed, so two made in a row lie one step apart.
    Meters a, b;
    EXPECT_EQ ((a.getFramePhase() + 1266) % 2048, b.getFramePhase());
}

TEST (MetersTest, LatencyIsNeverNegative)
{
    Meters meters;
    meters.setLatencySamples (-5);
    EXPECT_EQ (meters.getLatencySamples(), 0);
    meters.setLatencySamples (1000);
    EXPECT_EQ (meters.getLatencySamples(), 1000);
}

TEST (MetersTest, MonoRingHoldsTheNewestInputAsTheMeanOfItsChannels)
{
    Meters meters;
    meters.prepare (rate, 2, 3, true);

    // Left 0.5, right -0.1: the mean is 0.2. Then a mono block of 0.3.
    juce::AudioBuffer<float> stereo (2, 48000 * 5);
    // 5 s is more than the 4 s the ring holds, so its oldest samples have been overwritten by the
    // time it is read.
    juce::FloatVectorOperations::fill (stereo.getWritePointer (0), 0.5f, stereo.getNumSamples());
    juce::FloatVectorOperations::fill (stereo.getWritePointer (1), -0.1f, stereo.getNumSamples());
    test::feed (meters, stereo);
    juce::AudioBuffer<float> mono (1, 480);
    juce::FloatVectorOperations::fill (mono.getWritePointer (0), 0.3f, 480);
    test::feed (meters, mono);

    std::vector<float> out;
    const struct
    {
        int seconds;
        // Samples at 48000 per second. The request for 9 s gets only 192000, the 4 s that the ring
        // holds.
        size_t expected;
    } rows[] = { { 0, 0 }, { 1, 48000 }, { 4, 192000 }, { 9, 192000 } };
    for (const auto& row : rows)
    {
        meters.copyRecentMono (out, row.seconds);
        EXPECT_EQ (out.size(), row.expected) << row.seconds << " s";
    }
    meters.copyRecentMono (out, 1);
    // The newest sample comes last. One second is 47520 samples of the stereo mean followed by the
    // 480 mono ones, so the step from 0.2 to 0.3 lies between size - 481 and size - 480.
    EXPECT_FLOAT_EQ (out.front(), 0.2f);
    EXPECT_FLOAT_EQ (out[out.size() - 481], 0.2f);
    EXPECT_FLOAT_EQ (out[out.size() - 480], 0.3f);
    EXPECT_FLOAT_EQ (out.back(), 0.3f);

    meters.setActive (false);
    meters.copyRecentMono (out, 2);
    EXPECT_EQ (out, std::vector<float> (96000, 0.0f)) << "meters off: zeros of the requested length";
}

TEST (MetersTest, ABlockWhoseInputWasPushedBeforeAResetIsNotMeteredOnTheOutput)
{
    Meters meters;
    meters.prepare (rate, 2, 3, true);
    const auto tone = test::sine (2, 0.5, rate, 1000.0, 0.5);
    meters.pushInput (tone);
    // The reset falls between the two pushes of one block. Metering its output half would leave
    // the output with 0.5 s that the input no longer has, so the output must still read -120.
    meters.reset();
    meters.pushOutput (tone);
    EXPECT_EQ ((double) meters.report()["output"]["lufs_m"], -120.0);

    // The next block is metered on both sides again.
    meters.pushInput (tone);
    meters.pushOutput (tone);
    const auto report = meters.report();
    // Per channel the sine has a mean square of 0.125, or -9.03 dB. Loudness adds up the channels,
    // which gives -6.02, the same as amplitudeDb (0.5).
    EXPECT_NEAR ((double) report["input"]["lufs_m"], test::amplitudeDb (0.5), 0.1);
    EXPECT_NEAR ((double) report["output"]["lufs_m"], test::amplitudeDb (0.5), 0.1);
}

TEST (MetersTest, SwitchingOffReleasesAndSwitchingOnStartsOver)
{
    Meters meters;
    EXPECT_TRUE (meters.isActive()) << "switched on from the start";
    meters.prepare (rate, 2, 3, true);
    test::feed (meters, test::sine (2, 2.0, rate, 1000.0, 0.5));
    EXPECT_NEAR ((double) meters.report()["since_reset_s"], 2.0, 0.011);

    meters.setActive (false);
    EXPECT_FALSE (meters.isActive());
    // Blocks pushed while off leave no trace: the time since the reset stays at 0 and the loudness
    // at its floor.
    test::feed (meters, test::sine (2, 1.0, rate, 1000.0, 0.5));
    auto report = meters.report();
    EXPECT_EQ ((double) report["since_reset_s"], 0.0);
    EXPECT_EQ ((double) report["input"]["lufs_i"], -120.0);
    EXPECT_NEAR ((double) report["input"]["bands_db"][17], -120.0, 1.0e-3);

    // A configuration while off only takes the settings.
    meters.prepare (44100.0, 2, 3, true);
    // The new rate is reported at once, though measuring starts only with the switch below.
    EXPECT_EQ (meters.getSampleRate(), 44100.0);
    meters.setActive (true);
    test::feed (meters, test::sine (2, 1.0, 44100.0, 1000.0, 0.5));
    report = meters.report();
    EXPECT_EQ ((double) report["sample_rate"], 44100.0);
    EXPECT_NEAR ((double) report["since_reset_s"], 1.0, 0.012);
    EXPECT_NEAR ((double) report["input"]["lufs_m"], test::amplitudeDb (0.5), 0.1);
}

TEST (MetersTest, CaptureModeTakesItsWindowFromTheClipAndKeepsShortTermReadings)
{
    const struct
    {
        double seconds;
        // The window is in whole seconds and at least 1: a clip of 2.5 s gets 3, one of 0.2 s gets
        // 1 rather than 0.
        int window;
    } rows[] = { { 2.5, 3 }, { 8.0, 8 }, { 0.2, 1 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.seconds);
        Meters meters;
        meters.prepareForCapture (rate, 2, row.seconds);
        EXPECT_EQ (meters.getWindowSeconds(), row.window);
    }

    // An 8 s clip: 3 s at -20 dBFS, then 5 s at -6 dBFS. The render records one short-term
    // reading at 3 s into the clip and every 0.1 s after.
    Meters meters;
    meters.prepareForCapture (rate, 2, 8.0);
    const auto clip = test::joined ({ test::sine (2, 3.0, rate, 1000.0, 0.1), test::sine (2, 5.0, rate, 1000.0, 0.5) });
    // A piece is 0.1 s. The clip's 384000 samples make exactly 80 of them, so the copy does not
    // run past the end.
    juce::AudioBuffer<float> piece (2, 4800);
    for (int hop = 0; hop * 4800 < clip.getNumSamples(); ++hop)
    {
        for (int ch = 0; ch < 2; ++ch)
            piece.copyFrom (ch, 0, clip, ch, hop * 4800, 4800);
        meters.pushInput (piece);
        meters.pushOutput (piece);
        // After piece 29, counted from 0, 30 * 4800 = 144000 samples or 3 s have been pushed.
        // Pieces 29 to 79 give 51 readings per side.
        if (hop >= 29)
        {
            meters.recordShortTerm (Meters::Side::input);
            meters.recordShortTerm (Meters::Side::output);
        }
    }
    const auto report = meters.report();
    EXPECT_EQ ((double) report["window_s"], 8.0);
    const auto integrated = (double) report["input"]["lufs_i"];
    const auto dist = report["input"]["lufs_s_dist"];
    ASSERT_TRUE (dist.isObject());
    // From 6 s into the clip a 3 s reading hears the loud part alone. That holds for the last 21
    // of 51 readings, so p95 must sit at about -6 dB.
    EXPECT_NEAR ((double) dist["p95"], test::amplitudeDb (0.5), 0.1) << "the last 3 s are all loud";
    // The early readings still contain quiet material from the first 3 s, which pulls p10 below
    // the median.
    EXPECT_LT ((double) dist["p10"], (double) dist["p50"]);
    EXPECT_GT ((double) dist["p10"], integrated - 20.0);
    EXPECT_NEAR ((double) report["output"]["plr_db"],
                 (double) report["output"]["true_peak_dbtp"] - (double) report["output"]["lufs_i"], 1.0e-9);

    // A capture under 3 s has no distribution, whatever it recorded.
    Meters shortCapture;
    shortCapture.prepareForCapture (rate, 2, 2.0);
    test::feed (shortCapture, test::sine (2, 2.0, rate, 1000.0, 0.5));
    shortCapture.recordShortTerm (Meters::Side::input);
    const auto shortReport = shortCapture.report();
    // A missing key also reads as void in a juce::var, so hasProperty is needed to tell a null
    // value from an absent key.
    EXPECT_TRUE (shortReport["input"].hasProperty ("lufs_s_dist"));
    EXPECT_TRUE (shortReport["input"]["lufs_s_dist"].isVoid());
    EXPECT_FALSE (shortReport["input"]["plr_db"].isVoid());

    // Live meters record nothing and report neither key.
    Meters live;
    live.prepare (rate, 2, 3, true);
    test::feed (live, test::sine (2, 4.0, rate, 1000.0, 0.5));
    live.recordShortTerm (Meters::Side::input);
    const auto liveReport = live.report();
    EXPECT_FALSE (liveReport["input"].hasProperty ("lufs_s_dist"));
    EXPECT_FALSE (liveReport["input"].hasProperty ("plr_db"));
}

TEST (MetersTest, AConfigurationThatCannotWaitForTheAudioThreadIsAppliedWholeAtTheNextChance)
{
    Meters meters;
    meters.prepare (rate, 1, 3, true);

    // An audio-thread call that stays inside for a long while: a block of several minutes.
    juce::AudioBuffer<float> longBlock (1, 48000 * 400);
    // 400 s of audio in a single push keeps the other thread inside the call for long enough to
    // outlast the wait.
    longBlock.clear();
    std::atomic<bool> started { false }, finished { false };
    std::thread audio ([&] {
        started = true;
        meters.pushInput (longBlock);
        finished = true;
    });
    while (! started)
        std::this_thread::yield();
    // started is set just before the push, so this pause gives the thread time to get inside it.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    meters.prepare (44100.0, 2, 3, true);
    // Still inside after the configuration returned: its wait ran out.
    const auto timedOut = ! finished;
    // Both values are read before the join, while the configuration is still pending, and checked
    // only once it is known that the wait ran out.
    const auto rateMeanwhile = meters.getSampleRate();
    const auto channelsMeanwhile = meters.getChannels();
    // The join comes before the skip, which leaves the test: destroying a thread that is still
    // joinable would end the program.
    audio.join();
    if (! timedOut)
        GTEST_SKIP() << "the long block was done before the configuration waited for it";

    // Until then the meters say what they measure at.
    EXPECT_EQ (rateMeanwhile, rate);
    EXPECT_EQ (channelsMeanwhile, 1);
    // The long push is over by now, yet asking for a report does not apply the pending
    // configuration.
    EXPECT_EQ ((double) meters.report()["sample_rate"], rate);

    // The next switch applies it whole: sample rate, channels and buffers together.
    meters.setActive (true);
    EXPECT_EQ (meters.getSampleRate(), 44100.0);
    EXPECT_EQ (meters.getChannels(), 2);
    test::feed (meters, test::sine (2, 1.0, 44100.0, 1000.0, 0.5));
    const auto report = meters.report();
    EXPECT_EQ ((double) report["sample_rate"], 44100.0);
    EXPECT_NEAR ((double) report["since_reset_s"], 1.0, 0.012);
    // With only one of the two channels measured the reading would be 3 dB lower, about -9.03.
    EXPECT_NEAR ((double) report["input"]["lufs_m"], test::amplitudeDb (0.5), 0.1) << "both channels measured";
}

TEST (MetersTest, TheAudioThreadPathNeitherAllocatesNorWaits)
{
    if (! test::AudioThreadProbe::available())
        GTEST_SKIP() << "allocation counting is unavailable under a sanitizer";

    Meters meters;
    meters.prepare (rate, 2, 3, true);
    const auto signal = test::pinkNoise (2, 6.0, rate, 0.9);
    juce::AudioBuffer<float> block (2, 512), mono (1, 512);
    mono.clear();

    int allocations = 0, locks = 0;
    {
        // The probe starts after the signal and the buffers are made, so their allocations are not
        // counted. Its counts are copied out inside the scope and checked outside it.
        const test::AudioThreadProbe probe;
        // The condition leaves out the last 256 of 288000 samples, so a full block of 512 can be
        // copied each time.
        for (int at = 0; at + 512 <= signal.getNumSamples(); at += 512)
        {
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, signal, ch, at, 512);
            if (at == 48000 * 3)
                meters.setLatencySamples (1000); // the chain's latency changes meanwhile
            // 8192 is 16 blocks of 512, so every sixteenth input is the silent mono one, while the
            // output push stays stereo.
            meters.pushInput (at % 8192 == 0 ? mono : block);
            block.applyGain (0.5f);
            meters.pushOutput (block);
        }
        allocations = probe.allocations();
        locks = probe.blockingLocks();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
    // Pushes that were simply dropped would also count no allocations and no locks; a real
    // loudness reading rules that out.
    EXPECT_GT ((double) meters.report()["input"]["lufs_m"], -40.0) << "the blocks were measured";
}
} // namespace
} // namespace morlex
