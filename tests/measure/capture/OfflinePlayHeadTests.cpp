/*
 * Checks what position an offline play head reports for a given render position, both on a
 * timeline of its own and along a clip's transport points. The tests place the head with
 * setSamplePosition or followClip, take the answer back through read and compare it part by part.
 * Each test keeps one head through several calls, so a result has to follow from the latest call
 * and not from an earlier one. The tempo and rate are the exception: once set, they stay for later
 * synthetic positions.
 */
#include "rack/chain/Clip.h"
#include "measure/capture/OfflinePlayHead.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
using Position = juce::AudioPlayHead::PositionInfo;
using TimeSignature = juce::AudioPlayHead::TimeSignature;

// An empty answer counts as a failure, but the blank fallback still gives the caller an object to
// compare.
Position read (const OfflinePlayHead& head)
{
    const auto position = head.getPosition();
    EXPECT_TRUE (position.hasValue());
    return position.orFallback (Position());
}

/** A host position with every musical part: 4/4 at 120 BPM, at the given ppq and bar start. */
Position hostPosition (juce::int64 samples, double ppq, double barStart)
{
    Position result;
    result.setTimeInSamples (samples);
    // The seconds follow from the samples at 48 kHz, so 480000 gives 10 s. The musical position is
    // passed in separately, which lets a test make the bars jump back while the samples run on.
    result.setTimeInSeconds ((double) samples / 48000.0);
    result.setPpqPosition (ppq);
    result.setPpqPositionOfLastBarStart (barStart);
    result.setBpm (120.0);
    result.setTimeSignature (TimeSignature { 4, 4 });
    return result;
}
} // namespace

TEST (OfflinePlayHeadSynthetic, RunsA44TimelineFromTheRenderPosition)
{
    OfflinePlayHead head;
    head.setSamplePosition (96000, true);

    auto position = read (head);
    // No tempo or rate has been set yet, so these are the defaults: 96000 samples at 48 kHz are 2
    // s, and at 120 BPM that is 4 quarter notes. That is exactly one 4/4 bar, so the position and
    // the start of its bar coincide. Comparing whole optionals also fails when a part is missing.
    EXPECT_EQ (position.getTimeInSamples(), juce::Optional<juce::int64> (96000));
    EXPECT_EQ (position.getTimeInSeconds(), juce::Optional<double> (2.0));
    EXPECT_EQ (position.getPpqPosition(), juce::Optional<double> (4.0));
    EXPECT_EQ (position.getPpqPositionOfLastBarStart(), juce::Optional<double> (4.0));
    EXPECT_EQ (position.getBpm(), juce::Optional<double> (120.0));
    EXPECT_EQ (position.getTimeSignature(), juce::Optional<TimeSignature> (TimeSignature { 4, 4 }));
    EXPECT_TRUE (position.getIsPlaying());

    // Tempo and rate that are not above 0 fall back to 120 BPM at 48 kHz.
    head.setTempoAndRate (0.0, 0.0);
    // 90000 samples are 1.875 s or 3.75 quarter notes, just short of the second bar, so the bar
    // start stays at 0.
    head.setSamplePosition (90000, false);
    position = read (head);
    EXPECT_EQ (position.getBpm(), juce::Optional<double> (120.0));
    EXPECT_NEAR (*position.getTimeInSeconds(), 1.875, 1e-12);
    EXPECT_NEAR (*position.getPpqPosition(), 3.75, 1e-12);
    EXPECT_EQ (position.getPpqPositionOfLastBarStart(), juce::Optional<double> (0.0));
    EXPECT_FALSE (position.getIsPlaying());

    head.setTempoAndRate (90.0, 44100.0);
    // Four seconds at 90 BPM are 4 * 1.5 = 6 quarter notes. The bar start rounds down to a
    // multiple of 4, here 4.
    head.setSamplePosition (44100 * 4, true);
    position = read (head);
    EXPECT_NEAR (*position.getPpqPosition(), 6.0, 1e-12);
    EXPECT_EQ (position.getPpqPositionOfLastBarStart(), juce::Optional<double> (4.0));
}

TEST (OfflinePlayHeadFollowing, ExtrapolatesTheLastPointAtOrBeforeTheRenderPosition)
{
    Clip clip;
    clip.buffer.setSize (2, 96000);
    // The host jumped at sample 48000 to the start of bar 3.
    clip.transport.push_back ({ 0, -1, 0.0, hostPosition (480000, 20.0, 20.0) });
    clip.transport.push_back ({ 48000, -1, 0.0, hostPosition (960000, 8.0, 8.0) });

    struct Case
    {
        const char* name;
        juce::int64 renderPosition;
        juce::int64 samples;
        double ppq, barStart;
    };

    // At 120 BPM and 48 kHz a quarter note is 24000 samples. Position 24000 is thus one quarter
    // after the first point: 20 + 1 = 21, still in the bar from 20. Position 144000 is 96000 past
    // the second point, so 8 + 4 = 12 opens a new bar. Position -12000 is half a quarter before
    // the first point: 19.5 lies before 20, so the bar start has to go back to 16.
    const Case cases[] = {
        { "on the first point", 0, 480000, 20.0, 20.0 },
        { "inside the first stretch", 24000, 504000, 21.0, 20.0 },
        { "just before the jump", 47999, 527999, 20.0 + 47999.0 / 24000.0, 20.0 },
        { "on the second point", 48000, 960000, 8.0, 8.0 },
        { "into the next bar after it", 48000 + 96000, 1056000, 12.0, 12.0 },
        { "before the first point: moved back a whole bar", -12000, 468000, 19.5, 16.0 },
    };

    OfflinePlayHead head;

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        head.followClip (clip, row.renderPosition, true);
        const auto position = read (head);
        EXPECT_EQ (position.getTimeInSamples(), juce::Optional<juce::int64> (row.samples));
        // No row expects -1, so a missing part fails here instead of passing as some plausible
        // value.
        EXPECT_NEAR (position.getTimeInSeconds().orFallback (-1.0), (double) row.samples / 48000.0, 1e-9);
        EXPECT_NEAR (position.getPpqPosition().orFallback (-1.0), row.ppq, 1e-9);
        EXPECT_NEAR (position.getPpqPositionOfLastBarStart().orFallback (-1.0), row.barStart, 1e-9);
        EXPECT_EQ (position.getBpm(), juce::Optional<double> (120.0));
        EXPECT_EQ (position.getTimeSignature(), juce::Optional<TimeSignature> (TimeSignature { 4, 4 }));
        EXPECT_TRUE (position.getIsPlaying());
    }

    // The last call of a render stops the transport.
    head.followClip (clip, 96000, false);
    // 96000 is the clip's length, one past its last sample, and the head must still answer there.
    EXPECT_FALSE (read (head).getIsPlaying());
}

TEST (OfflinePlayHeadFollowing, ReportsOnlyWhatTheHostGaveAndNeverLoopsFramesOrHostTime)
{
    // The musical position and time signature are the parts that should come through. The loop,
    // frame rate, bar count, host time and edit origin are filled in so that the checks below can
    // tell dropped values from values that were absent all along.
    Position sparse;
    sparse.setPpqPosition (2.0);
    sparse.setPpqPositionOfLastBarStart (0.0);
    sparse.setTimeSignature (TimeSignature { 4, 4 });
    sparse.setIsLooping (true);
    sparse.setLoopPoints (juce::AudioPlayHead::LoopPoints { 0.0, 8.0 });
    sparse.setFrameRate (juce::AudioPlayHead::fps25);
    sparse.setBarCount (3);
    sparse.setHostTimeNs (1234u);
    sparse.setEditOriginTime (1.0);

    Clip clip;
    clip.buffer.setSize (2, 96000);
    clip.transport.push_back ({ 0, -1, 0.0, sparse });

    OfflinePlayHead head;

    for (const juce::int64 renderPosition : { juce::int64 { 0 }, juce::int64 { 48000 }, juce::int64 { 95000 } })
    {
        SCOPED_TRACE (renderPosition);
        head.followClip (clip, renderPosition, false);
        const auto position = read (head);

        // Without a tempo the musical position cannot move on.
        EXPECT_EQ (position.getPpqPosition(), juce::Optional<double> (2.0));
        EXPECT_EQ (position.getPpqPositionOfLastBarStart(), juce::Optional<double> (0.0));
        EXPECT_FALSE (position.getBpm().hasValue());
        EXPECT_FALSE (position.getTimeInSamples().hasValue());
        EXPECT_FALSE (position.getTimeInSeconds().hasValue());
        EXPECT_FALSE (position.getLoopPoints().hasValue());
        EXPECT_FALSE (position.getFrameRate().hasValue());
        EXPECT_FALSE (position.getBarCount().hasValue());
        EXPECT_FALSE (position.getHostTimeNs().hasValue());
        EXPECT_FALSE (position.getEditOriginTime().hasValue());
        EXPECT_FALSE (position.getIsLooping());
    }

    // A point with only the host's sample position and no time signature: the samples move
    // on, and the time signature is left out.
    clip.transport = { { 0, 1000, 0.0, Position() } };
    // The point lies at clip sample 0 with host sample 1000, so clip sample 500 is host sample
    // 1500.
    head.followClip (clip, 500, true);
    const auto position = read (head);
    EXPECT_EQ (position.getTimeInSamples(), juce::Optional<juce::int64> (1500));
    EXPECT_FALSE (position.getTimeSignature().hasValue());
    EXPECT_FALSE (position.getPpqPosition().hasValue());
}

TEST (OfflinePlayHeadFollowing, AClipWithoutPointsRunsTheSyntheticTimeline)
{
    OfflinePlayHead head;
    head.setTempoAndRate (60.0, 48000.0);

    Clip clip;
    clip.buffer.setSize (2, 96000);
    clip.transport.push_back ({ 0, -1, 0.0, hostPosition (480000, 20.0, 20.0) });
    // This first call puts the head on the host's timeline, so the next one shows that nothing of
    // it remains once the points are gone.
    head.followClip (clip, 0, true);

    clip.transport.clear();
    head.followClip (clip, 96000, true);

    const auto position = read (head);
    // The 60 BPM set before any clip was followed is back in force: 96000 samples are 2 s, hence 2
    // quarter notes, inside the first bar.
    EXPECT_EQ (position.getTimeInSamples(), juce::Optional<juce::int64> (96000));
    EXPECT_EQ (position.getBpm(), juce::Optional<double> (60.0));
    EXPECT_EQ (position.getPpqPosition(), juce::Optional<double> (2.0));
    EXPECT_EQ (position.getPpqPositionOfLastBarStart(), juce::Optional<double> (0.0));
    EXPECT_TRUE (position.getIsPlaying());
}
} // namespace morlex
