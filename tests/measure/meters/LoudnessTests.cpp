#include "measure/meters/LoudnessQueue.h"
#include "measure/meters/Meters.h"
#include "MeterSignals.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;

struct EbuFigures
{
    double momentary = 0, shortTerm = 0, integrated = 0, range = 0, truePeakDb = 0;
};

/** The same samples straight through libebur128, channels the signal lacks as zeros; the
    integrated loudness from its exact list of blocks, not from its histogram's rounded ones. */
EbuFigures referenceFigures (const juce::AudioBuffer<float>& signal, int channels, double sampleRate = rate)
{
    auto* state = ebur128_init ((unsigned) channels, (unsigned long) sampleRate,
                                EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA
                                    | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
    auto* exact = ebur128_init ((unsigned) channels, (unsigned long) sampleRate, EBUR128_MODE_I);
    std::vector<float> interleaved ((size_t) signal.getNumSamples() * (size_t) channels, 0.0f);
    for (int i = 0; i < signal.getNumSamples(); ++i)
        for (int ch = 0; ch < juce::jmin (channels, signal.getNumChannels()); ++ch)
            interleaved[(size_t) (i * channels + ch)] = signal.getSample (ch, i);
    ebur128_add_frames_float (state, interleaved.data(), (size_t) signal.getNumSamples());
    ebur128_add_frames_float (exact, interleaved.data(), (size_t) signal.getNumSamples());

    EbuFigures figures;
    ebur128_loudness_momentary (state, &figures.momentary);
    ebur128_loudness_shortterm (state, &figures.shortTerm);
    ebur128_loudness_global (exact, &figures.integrated);
    ebur128_destroy (&exact);
    ebur128_loudness_range (state, &figures.range);
    double peak = 0.0;
    for (int ch = 0; ch < channels; ++ch)
    {
        double value = 0.0;
        ebur128_true_peak (state, (unsigned) ch, &value);
        peak = juce::jmax (peak, value);
    }
    figures.truePeakDb = 20.0 * std::log10 (peak);
    ebur128_destroy (&state);
    return figures;
}

juce::var measure (const juce::AudioBuffer<float>& signal, int meterChannels, double sampleRate = rate)
{
    Meters meters;
    meters.prepare (sampleRate, meterChannels, 3, true);
    test::feed (meters, signal);
    return meters.report();
}

struct LoudnessCase
{
    const char* name;
    juce::AudioBuffer<float> signal;
    int meterChannels;
    std::optional<double> integrated, range, truePeak; // known figures, where the signal fixes them
};

std::vector<LoudnessCase> loudnessCases()
{
    using namespace test;
    const auto quietAt = [] (double db) { return std::pow (10.0, db / 20.0); };
    std::vector<LoudnessCase> cases;
    // A 1 kHz sine at -20 dBFS in both channels reads -20 LUFS; in one channel 3 dB less.
    cases.push_back ({ "stereo sine at -20 dBFS", sine (2, 10.0, rate, 1000.0, 0.1), 2, -20.0, 0.0, -20.0 });
    cases.push_back ({ "mono meters, sine at -20 dBFS", sine (1, 10.0, rate, 1000.0, 0.1), 1, -23.01, 0.0, -20.0 });
    cases.push_back ({ "mono block into stereo meters", sine (1, 10.0, rate, 1000.0, 0.1), 2, -23.01, std::nullopt, -20.0 });
    // Gating: the quiet half lies below the absolute gate, or below the relative one.
    cases.push_back ({ "absolute gate",
                       joined ({ sine (2, 10.0, rate, 1000.0, 0.1), sine (2, 10.0, rate, 1000.0, quietAt (-80.0)) }), 2,
                       -20.0, std::nullopt, -20.0 });
    cases.push_back ({ "relative gate",
                       joined ({ sine (2, 10.0, rate, 1000.0, 0.1), sine (2, 10.0, rate, 1000.0, quietAt (-36.0)) }), 2,
                       -20.0, std::nullopt, -20.0 });
    // Short-term values split between -20 and -30 LUFS: a range of 10 LU.
    cases.push_back ({ "loudness range of a 10 dB step",
                       joined ({ sine (2, 10.0, rate, 1000.0, 0.1), sine (2, 10.0, rate, 1000.0, quietAt (-30.0)) }), 2,
                       std::nullopt, 10.0, -20.0 });
    // A quarter of the sample rate at 45 degrees: every sample sits 3 dB below the peak between them.
    cases.push_back ({ "inter-sample peak", sine (2, 3.0, rate, rate / 4.0, 1.0, juce::MathConstants<double>::pi / 4.0), 2,
                       std::nullopt, std::nullopt, 0.0 });
    cases.push_back ({ "pink noise, stereo", pinkNoise (2, 8.0, rate, 0.5), 2, std::nullopt, std::nullopt, std::nullopt });
    cases.push_back ({ "pink noise, mono", pinkNoise (1, 8.0, rate, 0.5), 1, std::nullopt, std::nullopt, std::nullopt });
    return cases;
}

TEST (LoudnessTest, SignalsOfKnownLoudnessReadTheirFiguresAndMatchLibebur128Directly)
{
    for (const auto& row : loudnessCases())
    {
        SCOPED_TRACE (row.name);
        const auto report = measure (row.signal, row.meterChannels);
        const auto& side = report["input"];
        const auto reference = referenceFigures (row.signal, row.meterChannels);

        // Known loudness, within what a loudness meter is expected to meet.
        if (row.integrated)
        {
            EXPECT_NEAR ((double) side["lufs_i"], *row.integrated, 0.1);
        }
        if (row.range)
        {
            EXPECT_NEAR ((double) side["lra"], *row.range, 0.5);
        }
        if (row.truePeak)
        {
            EXPECT_NEAR ((double) side["true_peak_dbtp"], *row.truePeak, 0.3);
        }

        // And what libebur128 makes of the same samples handed over at once (its sums run in
        // another order when they come in pieces).
        EXPECT_NEAR ((double) side["lufs_m"], reference.momentary, 1.0e-3);
        EXPECT_NEAR ((double) side["lufs_s"], reference.shortTerm, 1.0e-3);
        EXPECT_NEAR ((double) side["lufs_i"], reference.integrated, 1.0e-3);
        EXPECT_NEAR ((double) side["lra"], reference.range, 1.0e-3);
        EXPECT_NEAR ((double) side["true_peak_dbtp"], reference.truePeakDb, 1.0e-3);

        // A unity chain: the output reads as the input.
        EXPECT_NEAR ((double) report["output"]["lufs_i"], (double) side["lufs_i"], 1.0e-9);
    }
}

TEST (LoudnessTest, EbuCaseOneReadsMinus23LufsAtEveryRate)
{
    // A stereo 1 kHz sine at -23 dBFS for 20 s reads -23.0 +- 0.1 LUFS, and so does a capture's
    // window of 10 s of it with its last second silent; both as libebur128 reads the same
    // samples. Rounding each block to a tenth of a LU, as libebur128's histogram does, moves
    // them by up to 0.05 LU, the second out of the tolerance at 96 and 192 kHz.
    for (const auto sampleRate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        const auto amplitude = std::pow (10.0, -23.0 / 20.0);
        const auto silence = test::sine (2, 1.0, sampleRate, 1000.0, 0.0);
        const struct
        {
            const char* name;
            juce::AudioBuffer<float> signal;
        } rows[] = { { "case 1", test::sine (2, 20.0, sampleRate, 1000.0, amplitude) },
                     { "10 s of case 1, then a second of silence",
                       test::joined ({ test::sine (2, 10.0, sampleRate, 1000.0, amplitude), silence }) } };
        for (const auto& row : rows)
        {
            SCOPED_TRACE (juce::String (row.name) + " at " + juce::String (sampleRate) + " Hz");
            const auto integrated = (double) measure (row.signal, 2, sampleRate)["input"]["lufs_i"];
            EXPECT_NEAR (integrated, -23.0, 0.1);
            EXPECT_NEAR (integrated, referenceFigures (row.signal, 2, sampleRate).integrated, 1.0e-3);
        }
    }
}

TEST (LoudnessTest, TruePeakSeesThePeakBetweenSamples)
{
    const auto signal = test::sine (2, 3.0, rate, rate / 4.0, 1.0, juce::MathConstants<double>::pi / 4.0);
    const auto samplePeak = signal.getMagnitude (0, signal.getNumSamples());
    const auto report = measure (signal, 2);
    EXPECT_NEAR (test::amplitudeDb (samplePeak), -3.01, 0.01);
    EXPECT_GT ((double) report["input"]["true_peak_dbtp"], test::amplitudeDb (samplePeak) + 2.5);
}

TEST (LoudnessTest, DynamicRangeScoresLoudBlocksAgainstTheirContext)
{
    using namespace test;
    const auto alternating = [] (double hzA, double ampA, double hzB, double ampB)
    {
        auto result = joined ({});
        for (int i = 0; i < 6; ++i)
            result = joined ({ result, sine (2, 0.5, rate, hzA, ampA), sine (2, 0.5, rate, hzB, ampB) });
        return result;
    };

    // How much louder the K-weighting makes 10 kHz than 1 kHz, as libebur128 weighs them.
    const auto boost = referenceFigures (sine (2, 1.0, rate, 10000.0, 0.1), 2).momentary
                       - referenceFigures (sine (2, 1.0, rate, 1000.0, 0.1), 2).momentary;
    const auto gain = std::pow (10.0, boost / 10.0);

    struct Row
    {
        const char* name;
        juce::AudioBuffer<float> signal;
        std::optional<double> expected;
    };
    const Row rows[] = {
        { "steady sine", sine (2, 5.0, rate, 1000.0, 0.3), 0.0 },
        { "under a second since the reset", sine (2, 0.9, rate, 1000.0, 0.3), std::nullopt },
        // Half a second loud, half a second 20 dB down: each loud block stands 10 log10 (2 / 1.01) above its 3 s.
        { "level steps", alternating (1000.0, 0.3, 1000.0, 0.03), 10.0 * std::log10 (2.0 / 1.01) },
        // Equal samples, but 10 kHz weighs more than 1 kHz.
        { "K-weighting", alternating (10000.0, 0.3, 1000.0, 0.3), 10.0 * std::log10 (2.0 * gain / (1.0 + gain)) },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto ldr = measure (row.signal, 2)["input"]["ldr_db"];
        if (! row.expected)
        {
            EXPECT_TRUE (ldr.isVoid());
            continue;
        }
        ASSERT_FALSE (ldr.isVoid());
        EXPECT_NEAR ((double) ldr, *row.expected, 0.1);
    }
}

TEST (LoudnessTest, SilenceReadsTheFloorAndAResetStartsTheFiguresOver)
{
    Meters meters;
    meters.prepare (rate, 2, 3, true);
    {
        juce::AudioBuffer<float> silence (2, 48000);
        silence.clear();
        test::feed (meters, silence);
    }
    auto report = meters.report();
    for (const auto* key : { "lufs_m", "lufs_s", "lufs_i", "true_peak_dbtp" })
        EXPECT_EQ ((double) report["input"][key], -120.0) << key;
    EXPECT_EQ ((double) report["input"]["lra"], 0.0);

    test::feed (meters, test::sine (2, 4.0, rate, 1000.0, 0.5));
    EXPECT_NEAR ((double) meters.report()["input"]["true_peak_dbtp"], test::amplitudeDb (0.5), 0.1);
    meters.reset();
    test::feed (meters, test::sine (2, 4.0, rate, 1000.0, 0.05));
    report = meters.report();
    EXPECT_NEAR ((double) report["input"]["true_peak_dbtp"], test::amplitudeDb (0.05), 0.1) << "the old peak is forgotten";
    EXPECT_NEAR ((double) report["input"]["lufs_i"], test::amplitudeDb (0.05), 0.1);
}
} // namespace
} // namespace morlex

namespace morlex
{
TEST (LoudnessTest, ABlockThatIsNotFiniteIsLeftOutAndAResetForgetsEverything)
{
    const auto before = test::pinkNoise (2, 4.0, rate, 0.5, 3);
    const auto after = test::joined ({ test::sine (2, 2.0, rate, 1000.0, 0.2), test::pinkNoise (2, 3.0, rate, 0.1, 5) });
    const auto loudness = [] (Meters& meters)
    {
        const auto report = meters.report();
        const auto side = report["input"];
        std::vector<double> figures;
        for (const auto* key : { "lufs_m", "lufs_s", "lufs_i", "lra", "true_peak_dbtp", "ldr_db" })
            figures.push_back ((double) side[key]);
        for (const auto& band : *side["bands_db"].getArray())
            EXPECT_TRUE (std::isfinite ((double) band));
        return figures;
    };
    // The two meters' workers drain in different pieces, which libebur128 sums in another order.
    const auto expectSame = [] (const std::vector<double>& heard, const std::vector<double>& clean)
    {
        ASSERT_EQ (heard.size(), clean.size());
        for (size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR (heard[i], clean[i], 1.0e-3) << "figure " << i;
    };
    const auto poison = [] (Meters& meters, float value)
    {
        auto block = test::pinkNoise (2, 512.0 / rate, rate, 0.5, 9);
        block.setSample (0, 100, value);
        meters.pushInput (block);
        meters.pushOutput (block);
    };

    const struct
    {
        const char* name;
        float value;
    } rows[] = {
        { "NaN", std::numeric_limits<float>::quiet_NaN() },
        { "infinity", std::numeric_limits<float>::infinity() },
        { "minus infinity", -std::numeric_limits<float>::infinity() },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Meters clean, poisoned;
        for (auto* meters : { &clean, &poisoned })
            meters->prepare (rate, 2, 3, true);

        // The block is left out of the loudness as if it had never come.
        test::feed (clean, before);
        test::feed (poisoned, before);
        poison (poisoned, row.value);
        test::feed (clean, after);
        test::feed (poisoned, after);
        const auto heard = loudness (poisoned);
        expectSame (heard, loudness (clean));
        EXPECT_GT (heard[2], -40.0);

        // A reset starts every figure over, whatever came before it.
        poison (poisoned, row.value);
        for (auto* meters : { &clean, &poisoned })
        {
            meters->reset();
            test::feed (*meters, after);
        }
        expectSame (loudness (poisoned), loudness (clean));
    }
}

TEST (LoudnessTest, AnIntegratedOnlyQueueReadsTheSameIntegratedLoudnessAndNothingElse)
{
    const auto signal = test::joined ({ test::pinkNoise (2, 4.0, rate, 0.3), test::sine (2, 2.0, rate, 440.0, 1.0) });
    Meters::LoudnessQueue full, integrated;
    full.prepare (rate, 2);
    integrated.prepare (rate, 2, Meters::LoudnessQueue::Figures::integratedOnly);
    juce::AudioBuffer<float> block (2, 512);
    for (int at = 0; at + 512 <= signal.getNumSamples(); at += 512)
    {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, signal, ch, at, 512);
        for (auto* queue : { &full, &integrated })
        {
            queue->pushSamples (block);
            queue->drainFifo();
        }
    }
    const auto all = full.readLoudness(), only = integrated.readLoudness();
    ASSERT_TRUE (std::isfinite (all.integrated));
    EXPECT_DOUBLE_EQ (only.integrated, all.integrated);
    EXPECT_FALSE (std::isfinite (only.truePeakDb));
    EXPECT_FALSE (std::isfinite (only.shortTerm));
    EXPECT_GT (full.clipReading().hardClipRatio, 0.0);
    EXPECT_EQ (integrated.clipReading().hardClipRatio, 0.0);
}
} // namespace morlex

namespace morlex
{
TEST (LoudnessTest, AQueueHoldsWhatItsDrainerLeavesItAndAFeederLosesNothing)
{
    using Queue = Meters::LoudnessQueue;
    struct Row
    {
        const char* name;
        double sampleRate;
        Queue::Drain drain;
        int frames;
        bool worker;
    };
    const Row rows[] = {
        { "a worker at 48 kHz: 8 s", 48000.0, Queue::Drain::worker, 384000, true },
        { "a worker at 384 kHz: 4 MiB", 384000.0, Queue::Drain::worker, (int) (Queue::workerQueueBytes / 8), true },
        { "its feeder at 48 kHz: one piece", 48000.0, Queue::Drain::feeder, Queue::feederQueueFrames, false },
        { "its feeder at 384 kHz: one piece", 384000.0, Queue::Drain::feeder, Queue::feederQueueFrames, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Queue queue;
        queue.prepare (row.sampleRate, 2, Queue::Figures::all, row.drain);
        EXPECT_EQ (queue.capacity(), 2 * row.frames);
        EXPECT_EQ (queue.hasWorker(), row.worker);
    }

    // A queue its feeder drains takes a block far longer than it holds, all of it.
    const auto signal = test::joined ({ test::pinkNoise (2, 4.0, rate, 0.3), test::sine (2, 2.0, rate, 440.0, 0.5) });
    Queue fed;
    fed.prepare (rate, 2, Queue::Figures::all, Queue::Drain::feeder);
    fed.pushSamples (signal);
    fed.drainFifo();
    const auto reference = referenceFigures (signal, 2);
    const auto readings = fed.readLoudness();
    EXPECT_NEAR (readings.integrated, reference.integrated, 1.0e-3);
    EXPECT_NEAR (readings.shortTerm, reference.shortTerm, 1.0e-3);
    EXPECT_NEAR (readings.truePeakDb, reference.truePeakDb, 1.0e-3);
}
} // namespace morlex
