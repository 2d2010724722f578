/*
 * Checks how a TransportPoint is moved by a number of samples, when it counts as complete, and how
 * a Clip copies its samples, cuts ranges and reports being empty. Most tests are tables whose rows
 * are run in a loop, with the row's name added to failures by SCOPED_TRACE. position() builds the
 * inputs with chosen parts left out, and toStd() and expectNear() compare the results, treating an
 * absent part as different from a zero.
 */
#include "rack/chain/Clip.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace morlex
{
namespace
{
using Position = juce::AudioPlayHead::PositionInfo;

/** The parts of a position that moving it may change, absent parts as nullopt. */
struct Expected
{
    std::optional<juce::int64> samples;
    std::optional<double> seconds, ppq, barStart, bpm;
};

template <typename T>
std::optional<T> toStd (const juce::Optional<T>& value)
{
    return value.hasValue() ? std::optional<T> (*value) : std::nullopt;
}

// Presence is asserted first: a mismatch returns from this helper before either optional is
// dereferenced. Two absent values count as equal.
void expectNear (const std::optional<double>& actual, const std::optional<double>& expected, const char* what)
{
    SCOPED_TRACE (what);
    ASSERT_EQ (actual.has_value(), expected.has_value());

    if (expected.has_value())
    {
        EXPECT_NEAR (*actual, *expected, 1e-9);
    }
}

// Calls a setter only for the parts that are given, so the others stay absent rather than 0. The
// time signature hangs on the numerator alone: 0 leaves it out, while 4 over 0 is set as it
// stands, which the completeness table uses.
Position position (std::optional<juce::int64> samples, std::optional<double> seconds, std::optional<double> ppq,
                   std::optional<double> barStart, std::optional<double> bpm, int numerator = 0, int denominator = 0)
{
    Position result;

    if (samples) result.setTimeInSamples (*samples);
    if (seconds) result.setTimeInSeconds (*seconds);
    if (ppq) result.setPpqPosition (*ppq);
    if (barStart) result.setPpqPositionOfLastBarStart (*barStart);
    if (bpm) result.setBpm (*bpm);
    if (numerator != 0) result.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });

    return result;
}
} // namespace

TEST (TransportPointMoving, FollowsTimeTempoAndBarLines)
{
    constexpr auto none = std::nullopt;

    struct Case
    {
        const char* name;
        // The braces in the rows read offset, hostSamples, tempo, position. A hostSamples of -1
        // and a tempo of 0.0 mean that the point has nothing to stand in for a missing part.
        TransportPoint point;
        juce::int64 samples;
        // 0 stands for an unknown rate: samples cannot be turned into time, so seconds and ppq
        // stay where they were.
        double rate;
        Expected expected;
    };

    // Beats moved are samples / rate * bpm / 60; bars are numerator * 4 / denominator quarter
    // notes long and counted from the old bar start. Back across a bar line, -36000 samples are
    // -0.75 s or -1.5 beats, so 4.5 becomes 3.0. That is -0.25 bars from the start at 4.0: floor
    // gives -1 and a bar start of 0.0, truncation would stay at 4.0. In six-eight a bar is 6 * 4 /
    // 8 = 3 quarter notes, so 2.9 + 0.2 = 3.1 lies in the bar from 3.0.
    const Case cases[] = {
        { "a full position one second on",
          { 0, -1, 0.0, position (48000, 1.0, 2.0, 0.0, 120.0, 4, 4) }, 48000, 48000.0,
          { 96000, 2.0, 4.0, 4.0, 120.0 } },
        { "a negative count moves back",
          { 0, -1, 0.0, position (48000, 1.0, 2.0, 0.0, 120.0, 4, 4) }, -24000, 48000.0,
          { 24000, 0.5, 1.0, 0.0, 120.0 } },
        { "back across a bar line: floor, not truncation",
          { 0, -1, 0.0, position (none, 3.0, 4.5, 4.0, 120.0, 4, 4) }, -36000, 48000.0,
          { none, 2.25, 3.0, 0.0, 120.0 } },
        { "no tempo anywhere keeps the musical position",
          { 0, -1, 0.0, position (1000, none, 2.0, 0.0, none, 4, 4) }, 48000, 48000.0,
          { 49000, 49000.0 / 48000.0, 2.0, 0.0, none } },
        { "the point's tempo stands in for a missing one",
          { 0, -1, 90.0, position (none, 0.0, 0.0, 0.0, none, 4, 4) }, 96000, 48000.0,
          { none, 2.0, 3.0, 0.0, 90.0 } },
        { "the point's sample position stands in for a missing one",
          { 0, 1000, 0.0, Position() }, 500, 48000.0,
          { 1500, 1500.0 / 48000.0, none, none, none } },
        { "nothing to stand in: time in samples stays absent",
          { 0, -1, 0.0, Position() }, 500, 48000.0,
          { none, none, none, none, none } },
        { "six-eight bars are three quarter notes",
          { 0, -1, 120.0, position (none, 0.0, 2.9, 0.0, none, 6, 8) }, 4800, 48000.0,
          { none, 0.1, 3.1, 3.0, 120.0 } },
        { "without a time signature the bar start stays",
          { 0, -1, 0.0, position (none, 0.0, 0.0, 0.0, 120.0) }, 240000, 48000.0,
          { none, 5.0, 10.0, 0.0, 120.0 } },
        { "an unknown rate moves samples but not time",
          { 0, -1, 0.0, position (100, 1.0, 2.0, 0.0, 120.0, 4, 4) }, 50, 0.0,
          { 150, 1.0, 2.0, 0.0, 120.0 } },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const auto moved = row.point.positionAfter (row.samples, row.rate);
        // Sample positions are whole numbers and must match exactly; the parts below are doubles
        // and get a tolerance.
        EXPECT_EQ (toStd (moved.getTimeInSamples()), row.expected.samples);
        expectNear (toStd (moved.getTimeInSeconds()), row.expected.seconds, "seconds");
        expectNear (toStd (moved.getPpqPosition()), row.expected.ppq, "ppq");
        expectNear (toStd (moved.getPpqPositionOfLastBarStart()), row.expected.barStart, "bar start");
        expectNear (toStd (moved.getBpm()), row.expected.bpm, "bpm");
    }
}

TEST (TransportPointMoving, APositionThatLandsOnABarLineByArithmeticIsInThatBar)
{
    // From beat 0.3, 111888 samples at 44.1 kHz and 87.5 BPM are 3.7 beats: a hair short of
    // the bar line in floating point.
    const TransportPoint point { 0, -1, 0.0, position (std::nullopt, 0.0, 0.3, 0.0, 87.5, 4, 4) };
    const auto moved = point.positionAfter (111888, 44100.0);
    // Both asserts confirm the premise: the sum must really fall just short of 4.0, or a plain
    // floor would pass and the test would prove nothing.
    ASSERT_LT (*moved.getPpqPosition(), 4.0);
    ASSERT_NEAR (*moved.getPpqPosition(), 4.0, 1e-12);
    // A plain floor of 3.999... / 4 would give bar 0 and a start of 0.0, so the bar search needs a
    // small tolerance.
    EXPECT_EQ (*moved.getPpqPositionOfLastBarStart(), 4.0);
}

TEST (TransportPointMoving, CopiesEveryOtherPartAndAdvancingStartsAtOffsetZero)
{
    auto host = position (1000, std::nullopt, 1.0, 0.0, 120.0, 3, 4);
    host.setIsPlaying (true);
    host.setIsLooping (true);
    host.setLoopPoints (juce::AudioPlayHead::LoopPoints { 4.0, 8.0 });
    host.setBarCount (7);
    host.setHostTimeNs (123456789u);
    host.setFrameRate (juce::AudioPlayHead::fps25);

    const TransportPoint point { 300, 1000, 120.0, host };
    // At 1000 Hz, -200 samples are -0.2 s, or -0.4 beats at 120 BPM: ppq goes from 1.0 to 0.6 and
    // hostSamples from 1000 to 800. The offset of 300 is reset, not moved.
    const auto moved = point.advancedBy (-200, 1000.0);

    EXPECT_EQ (moved.offset, 0);
    EXPECT_EQ (moved.hostSamples, 800);
    EXPECT_EQ (moved.tempo, 120.0);
    EXPECT_TRUE (moved.position.getIsPlaying());
    EXPECT_TRUE (moved.position.getIsLooping());
    EXPECT_EQ (moved.position.getLoopPoints(), host.getLoopPoints());
    EXPECT_EQ (moved.position.getBarCount(), host.getBarCount());
    EXPECT_EQ (moved.position.getHostTimeNs(), host.getHostTimeNs());
    EXPECT_EQ (moved.position.getFrameRate(), host.getFrameRate());
    EXPECT_EQ (moved.position.getTimeSignature(), host.getTimeSignature());
    EXPECT_NEAR (*moved.position.getPpqPosition(), 0.6, 1e-12);

    // Nothing to take the time in samples from: the advanced point has none either.
    EXPECT_EQ (TransportPoint().advancedBy (500, 48000.0).hostSamples, -1);
}

TEST (ClipValue, IsStereoAt48kAnd120BpmUntilFilledAndCopiesDuplicateTheSamples)
{
    Clip clip;
    EXPECT_EQ (clip.buffer.getNumChannels(), 2);
    EXPECT_EQ (clip.buffer.getNumSamples(), 0);
    EXPECT_EQ (clip.sampleRate, 48000.0);
    EXPECT_EQ (clip.tempo, 120.0);

    clip.buffer.setSize (2, 4);
    clip.buffer.clear();
    clip.buffer.setSample (1, 3, 0.5f);
    clip.transport.push_back ({ 0, 10, 120.0, {} });

    // Copied before the original changes: if the two shared their samples, the copy would read
    // -1.0 below.
    auto copy = clip;
    clip.buffer.setSample (1, 3, -1.0f);
    EXPECT_EQ (copy.buffer.getSample (1, 3), 0.5f);
    EXPECT_EQ (copy.transport.size(), 1u);
}
} // namespace morlex

namespace morlex
{
TEST (TransportPointCompleteness, NeedsATimelineAMusicalPositionATempoAndATimeSignature)
{
    constexpr auto none = std::nullopt;
    // A NaN part is present but unusable, so checking for presence alone would not catch it.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case
    {
        const char* name;
        TransportPoint point;
        bool complete;
    };

    // The first four rows are complete, with the timeline or the tempo coming from different
    // places. The rest each take away or spoil one requirement of the first row, so a failing row
    // names the check that is wrong.
    const Case cases[] = {
        { "a full host position", { 0, -1, 0.0, position (0, none, 0.0, 0.0, 120.0, 4, 4) }, true },
        { "the point's sample position is a timeline", { 0, 500, 0.0, position (none, none, 0.0, 0.0, 120.0, 4, 4) }, true },
        { "time in seconds is a timeline", { 0, -1, 0.0, position (none, 1.0, 0.0, 0.0, 120.0, 4, 4) }, true },
        { "the point's tempo stands in", { 0, -1, 90.0, position (0, none, 0.0, 0.0, none, 3, 4) }, true },
        { "no timeline at all", { 0, -1, 0.0, position (none, none, 0.0, 0.0, 120.0, 4, 4) }, false },
        { "seconds that are not a number are no timeline", { 0, -1, 0.0, position (none, nan, 0.0, 0.0, 120.0, 4, 4) }, false },
        { "no ppq position", { 0, -1, 0.0, position (0, none, none, 0.0, 120.0, 4, 4) }, false },
        { "a ppq position that is not a number", { 0, -1, 0.0, position (0, none, nan, 0.0, 120.0, 4, 4) }, false },
        { "no bar start", { 0, -1, 0.0, position (0, none, 0.0, none, 120.0, 4, 4) }, false },
        { "no tempo anywhere", { 0, -1, 0.0, position (0, none, 0.0, 0.0, none, 4, 4) }, false },
        { "a host tempo of 0", { 0, -1, 0.0, position (0, none, 0.0, 0.0, 0.0, 4, 4) }, false },
        { "no time signature", { 0, -1, 0.0, position (0, none, 0.0, 0.0, 120.0) }, false },
        { "a time signature over 0", { 0, -1, 0.0, position (0, none, 0.0, 0.0, 120.0, 4, 0) }, false },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (row.point.isComplete(), row.complete);
    }
}

TEST (ClipRangeOfSamples, StartsOnABlockLineAndStaysInsideTheClip)
{
    Clip clip;
    // 1000 samples per second make the table easy to read: 1.1 s is sample 1100, and the clip
    // below lasts 3 s.
    clip.sampleRate = 1000.0;
    clip.buffer.setSize (2, 3000);

    struct Case
    {
        const char* name;
        double fromSeconds, seconds;
        juce::int64 start, count;
    };

    // Starts are lowered to a multiple of 512: 1100 becomes 1024 and 2000 becomes 1536. The length
    // counts from the lowered start, so 0.5 s gives 500 samples from 1024, and it is cut at the
    // end of the clip: 3000 - 1536 = 1464. A length of 0 or less takes the rest, 3000 - 512 =
    // 2488. A start past the end becomes 3000 itself, which is no multiple of 512, with a count of
    // 0.
    const Case cases[] = {
        { "the whole clip", 0.0, 0.0, 0, 3000 },
        { "a start is lowered to a block line", 1.1, 0.5, 1024, 500 },
        { "the length rounds halves away from zero", 0.0, 0.0005, 0, 1 },
        { "a length past the end stops at the end", 2.0, 10.0, 1536, 1464 },
        { "no length takes the rest", 0.6, -1.0, 512, 2488 },
        { "a negative start is the clip's start", -5.0, 1.0, 0, 1000 },
        { "a start past the end leaves nothing", 10.0, 1.0, 3000, 0 },
        { "a start that is not a number is the clip's start", std::numeric_limits<double>::quiet_NaN(), 1.0, 0, 1000 },
        { "an endless length stops at the end", 0.0, std::numeric_limits<double>::infinity(), 0, 3000 },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        // Converting NaN or infinity to an integer is undefined in C++, so such arguments have to
        // be dealt with before any cast.
        const auto range = clip.sampleRange (row.fromSeconds, row.seconds);
        EXPECT_EQ (range.start, row.start);
        EXPECT_EQ (range.count, row.count);
    }
}

TEST (ClipValue, IsEmptyWithoutSamplesOrWithoutARate)
{
    Clip clip;
    EXPECT_TRUE (clip.isEmpty());

    clip.buffer.setSize (2, 10);
    EXPECT_FALSE (clip.isEmpty());

    // The ten samples are still there, but without a rate they have no duration.
    clip.sampleRate = 0.0;
    EXPECT_TRUE (clip.isEmpty());
}
} // namespace morlex
