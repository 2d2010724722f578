#include "measure/meters/TailAnalysis.h"
#include "MeterSignals.h"
#include "platform/JsonText.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;
using History = Meters::History;

/** Every frame the history keeps of the signal (a window long enough to hold it all). */
std::vector<History::Frame> framesOf (const juce::AudioBuffer<float>& signal)
{
    History history;
    history.prepare (rate, 30.0, 0);
    juce::AudioBuffer<float> block (signal.getNumChannels(), 480);
    for (int at = 0; at + 480 <= signal.getNumSamples(); at += 480)
    {
        for (int ch = 0; ch < signal.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, signal, ch, at, 480);
        history.process (block, 1, 0);
    }
    std::vector<History::Frame> frames;
    history.frames (frames, 1, History::Epoch::any, 1000);
    return frames;
}

juce::AudioBuffer<float> silence (double seconds)
{
    juce::AudioBuffer<float> buffer (2, (int) std::round (seconds * rate));
    buffer.clear();
    return buffer;
}

/** A tone that drops by dropDb at its end and then decays by dbPerSecond for the given time. */
juce::AudioBuffer<float> noteWithTail (double noteSeconds, double dropDb, double dbPerSecond, double tailSeconds)
{
    auto note = test::sine (2, noteSeconds + tailSeconds, rate, 1000.0, 0.3);
    const auto start = (int) std::round (noteSeconds * rate);
    for (int i = start; i < note.getNumSamples(); ++i)
    {
        const auto t = (i - start) / rate;
        const auto gain = (float) std::pow (10.0, (-dropDb - dbPerSecond * t) / 20.0);
        for (int ch = 0; ch < 2; ++ch)
            note.setSample (ch, i, note.getSample (ch, i) * gain);
    }
    return note;
}

TEST (TailAnalysisTest, TailAndDecayOfKnownNoteEnds)
{
    struct Row
    {
        const char* name;
        juce::AudioBuffer<float> signal;
        int noteEnds;
        std::optional<double> tailDb, decayS;
        double tolerance;
        int framesCut = 0; // the measuring point's trace ends this many frames before the input's
    };
    const Row rows[] = {
        { "silence", silence (3.0), 0, std::nullopt, std::nullopt, 0.0 },
        // Dead stop: the tail is floored at -60 dB and nothing above the floor remains to fit.
        { "note that stops dead", test::joined ({ silence (0.2), test::sine (2, 1.0, rate, 1000.0, 0.3), silence (1.0) }), 1,
          -60.0, 0.0, 0.01 },
        // A 10 dB drop, then 30 dB per second: 60 dB take 2 s. 100 to 200 ms after the drop the
        // level lies 10 + 30 x 0.15 dB below the note.
        { "note with an even decay", test::joined ({ silence (0.2), noteWithTail (1.0, 10.0, 30.0, 2.5), silence (0.5) }), 1,
          -14.5, 2.0, 0.2 },
        { "two notes", test::joined ({ silence (0.2), test::sine (2, 1.0, rate, 1000.0, 0.3), silence (0.5),
                                       test::sine (2, 1.0, rate, 1000.0, 0.3), silence (0.5) }),
          2, -60.0, 0.0, 0.01 },
        // Found at the input, but the measured trace ends 100 ms after the note end: too short.
        { "note end near the end of the trace",
          test::joined ({ silence (0.2), test::sine (2, 1.0, rate, 1000.0, 0.3), silence (0.3) }), 0, std::nullopt,
          std::nullopt, 0.0, 2 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto frames = framesOf (row.signal);
        const auto ends = noteEnds (frames);
        const std::vector<History::Frame> measured (frames.begin(), frames.end() - row.framesCut);
        const auto stats = tailStats (measured, ends);
        EXPECT_EQ (ends.size(), row.framesCut > 0 ? 1u : (size_t) row.noteEnds);
        EXPECT_EQ (stats.noteEnds, row.noteEnds);
        EXPECT_EQ (stats.tailValid, row.tailDb.has_value());
        EXPECT_EQ (stats.decayValid, row.decayS.has_value());
        if (row.tailDb)
        {
            EXPECT_NEAR (stats.tailDb, *row.tailDb, juce::jmax (row.tolerance, 0.5));
        }
        if (row.decayS)
        {
            EXPECT_NEAR (stats.decayS, *row.decayS, row.tolerance);
        }
    }
}

TEST (TailAnalysisTest, LevelTraceHasTenStepsPerFrameAndGapsWhereFramesAreMissing)
{
    auto frames = framesOf (test::sine (2, 1.0, rate, 1000.0, 0.5));
    ASSERT_EQ (frames.size(), 10u);
    frames.erase (frames.begin() + 4); // a frame lost to a held lock
    const auto trace = levelTrace (frames);
    EXPECT_EQ (trace.start, 0);
    ASSERT_EQ (trace.levels.size(), 100u);
    for (size_t i = 0; i < trace.levels.size(); ++i)
    {
        if (i >= 40 && i < 50)
        {
            EXPECT_TRUE (std::isnan (trace.levels[i])) << i;
        }
        else
        {
            EXPECT_NEAR (trace.levels[i], test::amplitudeDb (0.5 / std::sqrt (2.0)), 0.05) << i;
        }
    }
}

TEST (TailAnalysisTest, JsonRoundsAndWritesNullForWhatWasNotMeasured)
{
    TailStats none;
    EXPECT_EQ (toJsonText (tailStatsJson (none)), R"({"tail_db": null, "decay_s": null, "note_ends": 0})");

    TailStats measured;
    measured.tailDb = -14.25;
    measured.tailValid = true;
    measured.decayS = 2.125;
    measured.decayValid = true;
    measured.noteEnds = 3;
    const auto json = tailStatsJson (measured);
    EXPECT_EQ ((double) json["tail_db"], -14.3) << "halves away from zero";
    EXPECT_EQ ((double) json["decay_s"], 2.13);
    EXPECT_EQ ((int) json["note_ends"], 3);

    TailStats before = measured;
    before.tailDb = -20.0;
    before.decayS = 1.5;
    const auto change = spaceChange (before, measured);
    EXPECT_NEAR ((double) change["tail_db"], 5.8, 1.0e-12);
    EXPECT_NEAR ((double) change["decay_s"], 0.63, 1.0e-12);
    EXPECT_TRUE (spaceChange (none, measured)["tail_db"].isVoid());
    EXPECT_TRUE (spaceChange (measured, none)["decay_s"].isVoid());
}
} // namespace
} // namespace morlex
