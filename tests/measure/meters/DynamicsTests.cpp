/*
 * Feeds synthetic 48 kHz signals through the history, onset and clipping meters and compares the
 * readings with figures worked out by hand from each waveform. The signal builders make whole
 * buffers, play() cuts them into blocks as a host would, and a freshly prepared meter takes the
 * blocks before it is read. Level comparison is tested twice: on frames recorded from audio with a
 * delay between input and output, and on frames built by hand. Most tests are tables of rows, and
 * SCOPED_TRACE names the row that failed.
 */
#include "measure/meters/History.h"
#include "measure/meters/LoudnessQueue.h"
#include "measure/meters/OnsetDetector.h"
#include "MeterSignals.h"
#include "platform/JsonText.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;
using History = Meters::History;

// Passes the signal on in consecutive blocks. The last one shrinks to what is left: 144000 samples
// in blocks of 512 end with one of 128, so no padding reaches the meter and sample counts stay
// exact.
template <typename Analyser>
void play (Analyser&& process, const juce::AudioBuffer<float>& signal, int blockSize = 512)
{
    juce::AudioBuffer<float> block (signal.getNumChannels(), blockSize);
    for (int at = 0; at < signal.getNumSamples(); at += blockSize)
    {
        const auto n = juce::jmin (blockSize, signal.getNumSamples() - at);
        // The final true keeps the allocation when the block shrinks. Old contents may go, since
        // the copy below overwrites every channel.
        block.setSize (signal.getNumChannels(), n, false, false, true);
        for (int ch = 0; ch < signal.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, signal, ch, at, n);
        process (block);
    }
}

// Records under generation 1 with no latency, and must ask for the summary of that same
// generation, because another one reads nothing.
History::Summary summaryOf (const juce::AudioBuffer<float>& signal)
{
    History history;
    history.prepare (rate, 3.0, 0);
    play ([&] (auto& block) { history.process (block, 1, 0); }, signal);
    return history.summary (1);
}

// Takes channel 0 of each buffer. The length comes from the left one, so the right one must be
// equally long.
juce::AudioBuffer<float> stereo (const juce::AudioBuffer<float>& left, const juce::AudioBuffer<float>& right)
{
    juce::AudioBuffer<float> buffer (2, left.getNumSamples());
    buffer.copyFrom (0, 0, left, 0, 0, left.getNumSamples());
    buffer.copyFrom (1, 0, right, 0, 0, right.getNumSamples());
    return buffer;
}

// Starts on the positive half and flips sign every halfPeriod samples, which must not be zero.
// With 24 samples per half the wave runs at 1 kHz.
juce::AudioBuffer<float> squareWave (int channels, double seconds, int halfPeriod, float amplitude)
{
    const auto n = (int) (seconds * rate);
    juce::AudioBuffer<float> buffer (channels, n);
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < channels; ++ch)
            buffer.setSample (ch, i, (i / halfPeriod) % 2 == 0 ? amplitude : -amplitude);
    return buffer;
}

juce::AudioBuffer<float> constant (int channels, double seconds, float value)
{
    juce::AudioBuffer<float> buffer (channels, (int) (seconds * rate));
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, buffer.getNumSamples());
    return buffer;
}

TEST (DynamicsTest, LevelCrestCorrelationAndWidthOfKnownSignals)
{
    using namespace test;
    const auto tone = sine (1, 3.0, rate, 1000.0, 0.5);
    auto inverted = tone;
    inverted.applyGain (-1.0f);
    auto silent = tone;
    silent.clear();

    struct Row
    {
        const char* name;
        juce::AudioBuffer<float> signal;
        // Width is side against mid in dB, with -120 for no side at all and 120 for no mid. Crest
        // is peak over RMS: with one side silent the peak stays at -6.02 dB while the RMS over
        // both channels falls to -12.04 dB, which gives 6.02.
        double rmsDb, crestDb, correlation, widthDb, tolerance;
    };
    const Row rows[] = {
        { "in phase", stereo (tone, tone), amplitudeDb (0.5 / std::sqrt (2.0)), 3.01, 1.0, -120.0, 0.02 },
        { "out of phase", stereo (tone, inverted), amplitudeDb (0.5 / std::sqrt (2.0)), 3.01, -1.0, 120.0, 0.02 },
        // Half the energy is gone; the side that remains is as much side as mid.
        { "one side silent", stereo (tone, silent), amplitudeDb (0.5 / std::sqrt (2.0)) - 3.01, 6.02, 1.0, 0.0, 0.02 },
        { "mono", tone, amplitudeDb (0.5 / std::sqrt (2.0)), 3.01, 1.0, -120.0, 0.02 },
        { "uncorrelated noise", whiteNoise (2, 3.0, rate, 0.5), amplitudeDb (0.5 / std::sqrt (3.0)), 4.77, 0.0, 0.0, 0.1 },
        { "square wave", squareWave (2, 3.0, 24, 0.5f), amplitudeDb (0.5), 0.0, 1.0, -120.0, 0.02 },
        { "silence", stereo (silent, silent), -120.0, 0.0, 1.0, -120.0, 0.0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto summary = summaryOf (row.signal);
        // 3 s in 30 frames makes a frame 100 ms, or 4800 samples.
        EXPECT_EQ (summary.frames, 30) << "the 3 s window";
        EXPECT_NEAR (summary.rmsDb, row.rmsDb, row.tolerance);
        // The minimum tolerances here and below also apply to the silence row, whose own tolerance
        // of zero therefore demands an exact match from the RMS alone.
        EXPECT_NEAR (summary.crestDb, row.crestDb, juce::jmax (row.tolerance, 0.05));
        EXPECT_NEAR (summary.correlation, row.correlation, juce::jmax (row.tolerance, 0.03));
        EXPECT_NEAR (summary.widthDb, row.widthDb, juce::jmax (row.tolerance, 0.3));
    }
}

TEST (DynamicsTest, OutputFramesLineUpWithTheInputAfterTheChainsLatency)
{
    // A unity chain with 1000 samples of latency: the output's frame k holds the input's frame k.
    History in, out;
    in.prepare (rate, 3.0, 0);
    out.prepare (rate, 3.0, 1000);
    // The level changes after 0.5 s and 1 s, at the borders of frames 5 and 10, so an output frame
    // paired with a neighbour of its input frame shows a change there. The whole signal lasts 2 s,
    // hence the 20 frames expected below.
    const auto signal = test::joined ({ test::sine (2, 0.5, rate, 200.0, 0.5), test::sine (2, 0.5, rate, 200.0, 0.05),
                                        test::sine (2, 1.0, rate, 200.0, 0.3) });
    auto delayed = test::joined ({ juce::AudioBuffer<float> (2, 1000), signal });
    // A new AudioBuffer does not initialise its samples, so the 1000 lead-in samples have to be
    // cleared.
    delayed.clear (0, 1000);
    play ([&] (auto& block) { in.process (block, 1, 0); }, signal);
    play ([&] (auto& block) { out.process (block, 1, 1000); }, delayed);

    std::vector<History::Frame> inFrames, outFrames;
    in.frames (inFrames, 1, History::Epoch::any, 1000);
    out.frames (outFrames, 1, History::Epoch::current, 1000);
    ASSERT_FALSE (outFrames.empty());
    EXPECT_EQ (outFrames.front().frameIndex, 0);
    const auto change = levelChange (inFrames, outFrames);
    ASSERT_TRUE (change.median.has_value());
    EXPECT_NEAR (*change.median, 0.0, 1.0e-6);
    EXPECT_NEAR (*change.p10, 0.0, 1.0e-6);
    EXPECT_NEAR (*change.p90, 0.0, 1.0e-6);
    EXPECT_EQ (change.frames, 20);

    // A latency change abandons the frames from before it for readers that check the epoch.
    play ([&] (auto& block) { out.process (block, 1, 480); }, test::sine (2, 0.5, rate, 200.0, 0.3));
    out.frames (outFrames, 1, History::Epoch::current, 1000);
    // The 0.5 s just played equals five frames of samples, yet fewer than five may appear under
    // the new latency. Epoch::any still returns the earlier ones too.
    EXPECT_LT (outFrames.size(), 5u);
    out.frames (outFrames, 1, History::Epoch::any, 1000);
    EXPECT_GT (outFrames.size(), 20u);

    // Another generation reads nothing.
    in.frames (inFrames, 2, History::Epoch::any, 1000);
    EXPECT_TRUE (inFrames.empty());
    EXPECT_EQ (in.samplesSince (2), 0);
    EXPECT_EQ (in.samplesSince (1), signal.getNumSamples());
}

TEST (DynamicsTest, LevelChangeNeedsMoreThanFourFramesAndAnAudibleInput)
{
    const auto frame = [] (juce::int64 index, double levelDb)
    {
        History::Frame f;
        f.frameIndex = index;
        f.samples = 4800;
        f.channels = 1;
        // Energy is the sum of squares, so a level becomes its mean square times the sample count:
        // -20 dB gives 0.01 * 4800 = 48.
        f.energy = std::pow (10.0, levelDb / 10.0) * 4800.0;
        return f;
    };
    // Numbers the frames consecutively from first; the index is what pairs an input frame with an
    // output frame.
    const auto frames = [&] (std::initializer_list<double> levels, juce::int64 first = 0)
    {
        std::vector<History::Frame> list;
        for (auto level : levels)
            list.push_back (frame (first++, level));
        return list;
    };

    const auto four = levelChange (frames ({ -20, -20, -20, -20 }), frames ({ -26, -26, -26, -26 }));
    EXPECT_EQ (four.frames, 4);
    // The count is still reported when there are too few pairs for the percentiles.
    EXPECT_FALSE (four.median || four.p10 || four.p90);
    const auto json = toJsonText (levelChangeJson (four));
    EXPECT_EQ (json, R"({"median": null, "p10": null, "p90": null, "frames": 4})");

    // Quiet input frames and frames without a partner do not count.
    const auto mixed = levelChange (frames ({ -20, -20, -70, -20, -20, -20, -20 }),
                                    frames ({ -30, -24, -24, -22, -26, -26, -26, -26 }, 0));
    // Index 2 drops out for its -70 dB input and index 7 has no input. The remaining changes,
    // sorted, are -10, -6, -6, -6, -4 and -2, so p10 and p90 are expected to be actual values from
    // the list, not interpolated ones.
    EXPECT_EQ (mixed.frames, 6);
    ASSERT_TRUE (mixed.median.has_value());
    EXPECT_NEAR (*mixed.p10, -10.0, 1.0e-9);
    EXPECT_NEAR (*mixed.median, -6.0, 1.0e-9);
    EXPECT_NEAR (*mixed.p90, -2.0, 1.0e-9);
}

TEST (DynamicsTest, OnsetsAreAttacksAtLeastFiftyMillisecondsApart)
{
    // Writes a burst of samples at each given time, 10 ms long by default. Each burst must end
    // inside the buffer, and one that overlaps an earlier burst replaces it instead of adding to
    // it.
    const auto clicks = [] (double seconds, std::vector<double> at, int burst = 480)
    {
        auto buffer = juce::AudioBuffer<float> (2, (int) (seconds * rate));
        buffer.clear();
        for (auto t : at)
            for (int i = 0; i < burst; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample (ch, (int) (t * rate) + i, 0.8f * (float) std::sin (0.3 * i));
        return buffer;
    };
    std::vector<double> every250ms, pairs30msApart, dense;
    for (double t = 0.1; t < 2.9; t += 0.25)
        every250ms.push_back (t);
    for (double t = 0.1; t < 2.9; t += 0.5)
    {
        pairs30msApart.push_back (t);
        pairs30msApart.push_back (t + 0.03);
    }
    // The last click starts at 0.1 + 0.03 * 93 = 2.89 s, still inside the 3 s. With a 50 ms
    // hold-off the click 30 ms after a counted one is ignored and the one after 60 ms counts, so
    // 94 clicks give 47 onsets.
    for (int k = 0; k < 94; ++k)
        dense.push_back (0.1 + 0.03 * k);

    struct Row
    {
        const char* name;
        juce::AudioBuffer<float> signal;
        double perSecond, tolerance;
    };
    const Row rows[] = {
        { "silence", clicks (3.0, {}), 0.0, 0.0 },
        { "a click every 250 ms", clicks (3.0, every250ms), 12.0 / 3.0, 0.01 },
        { "two clicks 30 ms apart count once", clicks (3.0, pairs30msApart), 6.0 / 3.0, 0.01 },
        // The start, and once more when the hold-off ends before the slow envelope caught up.
        { "steady tone", test::sine (2, 3.0, rate, 1000.0, 0.5), 2.0 / 3.0, 0.01 },
        // 1 ms clicks 30 ms apart: the hold-off lets every second one count.
        { "clicks every 30 ms", clicks (3.0, dense, 48), 47.0 / 3.0, 0.01 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Meters::OnsetDetector onsets;
        onsets.prepare (rate, 3.0);
        play ([&] (auto& block) { onsets.process (block); }, row.signal);
        EXPECT_NEAR (onsets.rate(), row.perSecond, row.tolerance);
        // Onsets at least 50 ms apart cannot exceed 20 per second.
        EXPECT_LE (onsets.rate(), 20.0f);
    }
}

TEST (DynamicsTest, ClippingCountsFullScaleSamplesAndFlatTops)
{
    struct Row
    {
        const char* name;
        juce::AudioBuffer<float> signal;
        // A negative ratio stands for no exact figure; the loop then checks a range instead.
        double ratio;
        // Runs are summed over the channels, and a change of sign ends one. In 0.5 s there are
        // 24000 / 24 = 1000 half periods per channel, so 2000 runs in stereo, while a constant
        // makes a single run per channel however long it lasts. Four samples make a run, three do
        // not.
        juce::int64 runs;
    };
    // One second: 1000 half periods of 24 samples each.
    const Row rows[] = {
        { "full-scale square wave", squareWave (2, 0.5, 24, 1.0f), 1.0, 1000 * 2 },
        { "square wave of 4-sample halves", squareWave (1, 0.1, 4, 1.0f), 1.0, 1200 },
        { "square wave of 3-sample halves has no flat top", squareWave (1, 0.1, 3, 1.0f), 1.0, 0 },
        { "constant at 0.9995", constant (2, 0.5, 0.9995f), 1.0, 2 },
        { "sine below full scale", test::sine (2, 0.5, rate, 1000.0, 0.9), 0.0, 0 },
        { "sine into full scale", test::sine (2, 0.5, rate, 1000.0, 1.0), -1.0, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Meters::LoudnessQueue queue;
        queue.prepare (rate, row.signal.getNumChannels());
        play ([&] (auto& block) { queue.pushSamples (block); }, row.signal);
        // Nothing drains the queue between pushing and reading, so the clip figures must be
        // complete as soon as pushSamples returns.
        const auto reading = queue.clipReading();
        if (row.ratio >= 0.0)
        {
            EXPECT_NEAR (reading.hardClipRatio, row.ratio, 1.0e-9);
        }
        else
        {
            // A sine touches 0.999 only near its peaks.
            EXPECT_GT (reading.hardClipRatio, 0.0);
            // Samples of this sine lie 7.5 degrees apart, but it stays above 0.999 for only about
            // 5 degrees around a peak. At most one sample in each half period of 24 counts, about
            // 0.042, and no flat top can form.
            EXPECT_LT (reading.hardClipRatio, 0.05);
        }
        EXPECT_EQ (reading.flatTopRuns, row.runs);

        queue.resetLoudness();
        EXPECT_EQ (queue.clipReading().flatTopRuns, 0);
        EXPECT_EQ (queue.clipReading().hardClipRatio, 0.0);
    }
}
} // namespace
} // namespace morlex
