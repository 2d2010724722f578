/*
 * Checks the signals played into a plug-in to measure it, the arithmetic that reads levels and
 * band energies back, and the renderer that runs a signal through a hosted instance. The signal
 * tests work out levels on their own with rmsDb and compare them with what build stores as
 * references. The cache test checks that threads share one set of signals. The render tests load
 * fixture plug-ins and judge the stereo buffer that comes back; the last one also reads the play
 * head it passed in to see how far rendering went.
 */
#include "measure/capture/OfflinePlayHead.h"
#include "measure/probe/ProbeRender.h"
#include "measure/probe/ProbeSignals.h"
#include "support/HostedPlugins.h"
#include "support/PreparedPlugin.h"

#include "FixturePaths.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>

namespace morlex
{
namespace
{
// Averages the squares over [from, to) and converts to decibels, so a constant 0.5 gives 10 log10
// (0.25) = -6.02 dB. The range must not be empty, as 0 / 0 is NaN; pure silence gives minus
// infinity.
double rmsDb (const std::vector<float>& samples, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) samples[i] * samples[i];
    return 10.0 * std::log10 (sum / (double) (to - from));
}

juce::AudioBuffer<float> stereoOf (const std::vector<float>& samples)
{
    juce::AudioBuffer<float> buffer (2, (int) samples.size());
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < (int) samples.size(); ++i)
            buffer.setSample (ch, i, samples[(size_t) i]);
    return buffer;
}
} // namespace

TEST (ProbeSignalsTest, PinkNoiseHasTheAskedLevelAndRepeatsOnEveryThread)
{
    // The join comes before the comparison, so reading the other thread's result is no race. Exact
    // equality means the generator may depend on its arguments alone, not on state left by an
    // earlier call or held by a thread.
    const auto here = pinkNoise (24000, -18.0, 7);
    std::vector<float> there;
    std::thread other ([&] { there = pinkNoise (24000, -18.0, 7); });
    other.join();

    EXPECT_EQ (here, there);
    EXPECT_NEAR (rmsDb (here, 0, here.size()), -18.0, 1e-4);
    EXPECT_NE (here, pinkNoise (24000, -18.0, 11));
    EXPECT_TRUE (pinkNoise (0, -18.0, 7).empty());

    // Pink: a third of the decade band's energy falls in each of its equal-ratio halves, give or take.
    const auto bands = bandEnergies (stereoOf (pinkNoise (96000, -18.0, 7)), 0, 96000, 48000.0);
    // Pink noise holds equal energy per octave, so each band is divided by its width: log2 (800 /
    // 250) = 1.68 octaves and log2 (6000 / 2500) = 1.26. The densities then agree apart from
    // random scatter, hence the 1 dB tolerance.
    const double lowMidPerOctave = 10.0 * std::log10 (bands[2] / std::log2 (800.0 / 250.0));
    const double presencePerOctave = 10.0 * std::log10 (bands[4] / std::log2 (6000.0 / 2500.0));
    EXPECT_NEAR (lowMidPerOctave, presencePerOctave, 1.0);
}

TEST (ProbeSignalsTest, SignalsHaveTheirLengthsLevelsAndReferences)
{
    const auto s = ProbeSignals::build (48000.0, 4.0);
    EXPECT_EQ (s.activeLength, 24000);
    // Half a second of noise, 24000 samples at 48 kHz, followed by the 4 seconds passed to build
    // as silence, 192000 samples.
    ASSERT_EQ (s.noise.size(), (size_t) (24000 + 192000));
    EXPECT_NEAR (rmsDb (s.noise, 0, 24000), -18.0, 1e-4);
    EXPECT_EQ (s.noise[24000], 0.0f);
    EXPECT_EQ (s.noise.back(), 0.0f);

    ASSERT_EQ (s.impulse.size(), 96000u);
    EXPECT_EQ (s.impulse[0], 1.0f);
    EXPECT_EQ (s.impulse[1], 0.0f);

    ASSERT_EQ (s.sine.size(), 48000u);
    // The period is 48 samples, so sample 12 is a quarter of the way round, where the sine is 1
    // and the value is the peak: 0.2512, or -12 dB.
    EXPECT_NEAR (s.sine[12], std::sin (12 * juce::MathConstants<double>::twoPi / 48.0) * 0.2512, 1e-4);

    // Eight bursts of 12000 samples each; the first is quiet, while the second and the last, which
    // starts at 7 * 12000 = 84000, are 24 dB louder.
    ASSERT_EQ (s.bursts.size(), 8u * 12000u);
    EXPECT_NEAR (rmsDb (s.bursts, 0, 12000), -30.0, 1.0);
    EXPECT_NEAR (rmsDb (s.bursts, 12000, 24000), -6.0, 1.0);
    EXPECT_NEAR (rmsDb (s.bursts, 84000, 96000), -6.0, 1.0);

    // The reference covers the sounding part only. Averaged over the tail as well, 24000 of 216000
    // samples, it would read 9.5 dB lower.
    EXPECT_NEAR (10.0 * std::log10 (s.referenceMeanSquare), -18.0, 1e-4);
    for (const double band : s.bandReference)
        EXPECT_GT (band, 0.0);
}

TEST (ProbeSignalsTest, ABandWithoutATransformBinAtTheRateIsNotMeasured)
{
    struct Row
    {
        double sampleRate;
        std::array<bool, ProbeSignals::bandCount> measured; // sub .. air
    };
    // The bins of a 4096-sample transform lie rate / 4096 apart: 5.86 Hz at 24000, 46.9 Hz at
    // 192000 and 93.75 Hz at 384000. A band can be measured only if a bin falls inside it.
    const Row rows[] = {
        { 22050.0, { true, true, true, true, true, true, false } }, // air above the Nyquist frequency
        { 24000.0, { true, true, true, true, true, true, false } }, // the last bin, 11994 Hz, below 12 kHz
        { 44100.0, { true, true, true, true, true, true, true } },
        { 192000.0, { true, true, true, true, true, true, true } }, // one sub bin, 46.9 Hz
        { 384000.0, { false, true, true, true, true, true, true } }, // the first bin is 93.75 Hz
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.sampleRate);
        for (int k = 0; k < ProbeSignals::bandCount; ++k)
            EXPECT_EQ (bandHasBins (k, row.sampleRate), row.measured[(size_t) k]) << probeBandNames()[(size_t) k];
    }
    const auto signals = ProbeSignals::build (24000.0, 1.0);
    // Index 6 is the air band, which the 24000 Hz row above rules out; build must reach the same
    // verdict as bandHasBins.
    EXPECT_FALSE (signals.bandMeasured[6]);
    EXPECT_EQ (signals.bandReference[6], 0.0) << "nothing to compare a plug-in's answer with";
}

TEST (ProbeSignalsTest, MeanSquareAndBandsStayInsideTheBuffer)
{
    juce::AudioBuffer<float> ones (2, 100);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (ones.getWritePointer (ch), 0.5f, 100);
    // The arguments are a start and a length, cut to the buffer: -50 and 100 leave samples 0 to
    // 49. The mean divides by what is left, as dividing by the 100 asked for would give 0.125. A
    // range wholly outside gives 0 and not 0 / 0.
    EXPECT_DOUBLE_EQ (meanSquare (ones, -50, 100), 0.25);
    EXPECT_DOUBLE_EQ (meanSquare (ones, 90, 50), 0.25);
    EXPECT_DOUBLE_EQ (meanSquare (ones, 200, 10), 0.0);

    // Fewer than 4096 samples hold no frame.
    const auto noise = stereoOf (pinkNoise (4095, -18.0, 7));
    for (const double band : bandEnergies (noise, 0, 4095, 48000.0))
        EXPECT_EQ (band, 0.0);
}

TEST (ProbeSignalsConcurrencyTest, TheProcessBuildsTheSignalsOncePerSettings)
{
    // A probe runs each step on a worker thread of its own: the signals must outlive it.
    const auto first = ProbeSignals::Cache::lookup (44100.0, 4.0);
    // The count belongs to the whole process, so it is taken as a baseline; other tests may have
    // added to it already.
    const int builds = ProbeSignals::Cache::builds();

    std::shared_ptr<const ProbeSignals> seen[4];
    std::vector<std::thread> workers;
    for (auto& slot : seen)
        workers.emplace_back ([&slot] { slot = ProbeSignals::Cache::lookup (44100.0, 4.0); });
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ (ProbeSignals::Cache::builds(), builds);
    // Comparing addresses shows that the workers got the same object, not an equal copy.
    for (const auto& signals : seen)
        EXPECT_EQ (signals.get(), first.get());

    const auto other = ProbeSignals::Cache::lookup (44100.0, 2.0);
    // A different tail length is a different key and costs one build: 22050 samples of noise and 2
    // * 44100 of tail.
    EXPECT_EQ (ProbeSignals::Cache::builds(), builds + 1);
    EXPECT_EQ (other->noise.size(), (size_t) (22050 + 88200));
    EXPECT_EQ (first->noise.size(), (size_t) (22050 + 176400)); // a holder keeps its own
}

TEST (ProbeRenderTest, OutputIsAlignedToTheSignalAndSafe)
{
    const ProbeSettings settings;
    OfflinePlayHead head;
    std::vector<float> impulse (4800, 0.0f);
    impulse[0] = 1.0f;

    struct Row
    {
        const char* bundle;
        float expectedFirst; // the answer to the impulse, on both sides
    };
    const Row rows[] = {
        { fixtures::kFxLatency, 1.0f },   // reports 100 samples, answered at output sample 0
        { fixtures::kFxMono, 0.5f },      // one output channel, copied to both sides
        { fixtures::kFxSidechain, 1.0f }, // four inputs: only the main pair is fed
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.bundle);
        auto instance = test::preparedPlugin (row.bundle);
        ASSERT_NE (instance, nullptr);
        juce::String error;
        const auto out = renderProbeSignal (*instance, impulse, settings, head, -1, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        ASSERT_EQ (out.getNumSamples(), 4800);
        EXPECT_FLOAT_EQ (out.getSample (0, 0), row.expectedFirst);
        EXPECT_FLOAT_EQ (out.getSample (1, 0), row.expectedFirst);
        // The answer is sample 0 and nothing else. Without the latency taken out, the impulse
        // would show up at sample 100.
        EXPECT_EQ (out.getMagnitude (1, 4799), 0.0f);
    }

    auto poisoned = test::preparedPlugin (fixtures::kFxNaN);
    ASSERT_NE (poisoned, nullptr);
    for (auto* p : poisoned->getParameters())
        if (p->getName (32) == "Poison")
            p->setValueNotifyingHost (0.5f); // NaN in every block
    // The input is never zero, so a zero in the output marks a sample that was replaced.
    const std::vector<float> steady (4800, 0.25f);
    juce::String error;
    const auto out = renderProbeSignal (*poisoned, steady, settings, head, -1, error);
    int zeros = 0;
    for (int i = 0; i < out.getNumSamples(); ++i)
    {
        ASSERT_TRUE (std::isfinite (out.getSample (0, i)));
        zeros += out.getSample (0, i) == 0.0f ? 1 : 0;
    }
    EXPECT_GT (zeros, 0);
    // This sample came through untouched, so bad values are replaced one by one and the whole
    // output is not muted.
    EXPECT_EQ (out.getSample (1, 100), 0.25f);
}

TEST (ProbeRenderTest, SilenceStopEndsOneSecondAfterTheAnswerFalls)
{
    ProbeSettings settings;
    OfflinePlayHead head;
    // Five seconds in all, of which only the first 4800 samples sound; that length is passed to
    // the renderer below, where the other tests pass -1.
    std::vector<float> burst (5 * 48000, 0.0f);
    for (int i = 0; i < 4800; ++i)
        burst[(size_t) i] = 0.1f;

    auto instance = test::preparedPlugin (fixtures::kFxGain);
    ASSERT_NE (instance, nullptr);
    juce::String error;
    const auto stopped = renderProbeSignal (*instance, burst, settings, head, 4800, error);
    EXPECT_EQ (stopped.getSample (0, 100), 0.1f);
    // Rendering ended in the block where one second of quiet had passed; the rest stays zero,
    // which a full render would show just the same, so the block count is read from the head.
    const auto position = head.getPosition();
    ASSERT_TRUE (position.hasValue());
    const auto renderedTo = *position->getTimeInSamples();
    // The head must stop within 512 samples of 62400. A render of the full 240000 samples would
    // leave it far beyond that.
    EXPECT_LT (renderedTo, 9600 + 4800 + 48000 + 512);
    EXPECT_GE (renderedTo, 9600 + 4800 + 48000 - 512);
}
} // namespace morlex
