#include "rack/chain/InputHistory.h"

#include "support/AudioThreadProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace morlex
{
namespace
{
using Position = juce::AudioPlayHead::PositionInfo;
constexpr double rate = 48000.0;
constexpr int period = 997; // frames are numbered modulo a prime, so a shifted copy shows

float soundAt (juce::int64 frame)
{
    return 0.25f + (float) (frame % period) / 4000.0f;
}

int frameNumberOf (float sample)
{
    return (int) std::lround ((sample - 0.25f) * 4000.0f);
}

/** Plays numbered sound or silence into a history in blocks, as a host does: the sample
    position and the musical position move on block by block. */
struct Host
{
    enum class Signal
    {
        sound,
        silence
    };

    void play (InputHistory& history, double seconds, Signal signal = Signal::sound)
    {
        const auto total = (juce::int64) std::llround (seconds * rate);

        for (juce::int64 done = 0; done < total; done += blockSize)
        {
            if (signal == Signal::silence)
                block.clear();
            else
                for (int channel = 0; channel < block.getNumChannels(); ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        block.setSample (channel, i, soundAt (frame + i));

            Position position;
            position.setIsPlaying (playing);

            if (givesSamples)
                position.setTimeInSamples (samples);

            if (givesMusic)
            {
                position.setTimeInSeconds ((double) samples / rate);
                position.setPpqPosition (ppq());
                position.setPpqPositionOfLastBarStart (std::floor (ppq() / barLength()) * barLength());
                position.setBpm (bpm);
                position.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
            }

            history.push (block, playing, givesMusic ? bpm : 0.0, givesSamples ? samples : -1,
                          givesSamples || givesMusic ? &position : nullptr);

            samples += blockSize;
            frame += blockSize;
        }
    }

    // The music follows the sample position from its last change on, as a host works it out.
    double ppq() const { return ppqBase + (double) (samples - ppqBaseSamples) * bpm / (60.0 * rate); }
    double barLength() const { return numerator * 4.0 / denominator; }

    void changeMusic (double newPpq, double newBpm)
    {
        ppqBase = newPpq;
        ppqBaseSamples = samples;
        bpm = newBpm;
    }

    static constexpr int blockSize = 480;
    juce::AudioBuffer<float> block { 2, blockSize };
    juce::int64 frame = 0;   // numbers the sound, whatever the host says
    juce::int64 samples = 0; // the host's sample position
    double ppqBase = 0.0, bpm = 120.0;
    juce::int64 ppqBaseSamples = 0;
    int numerator = 4, denominator = 4;
    bool playing = true, givesSamples = true, givesMusic = true;
};

/** Every frame of the clip, both channels, numbered from first on. */
void expectNumberedFrom (const Clip& clip, int from, int count, juce::int64 firstFrame)
{
    for (int i = 0; i < count; ++i)
        for (int channel = 0; channel < 2; ++channel)
            if (frameNumberOf (clip.buffer.getSample (channel, from + i)) != (firstFrame + i) % period)
            {
                ADD_FAILURE() << "frame " << from + i << " channel " << channel;
                return;
            }
}

void expectSilent (const Clip& clip, int from, int count)
{
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (juce::FloatVectorOperations::findMaximum (clip.buffer.getReadPointer (channel, from), count), 0.0f);
}

/** A history prepared at 48 kHz, the host that plays into it and a clip to cut out. */
struct PreparedHistory : public ::testing::Test
{
    PreparedHistory() { history.prepare (rate); }

    InputHistory history;
    Host host;
    Clip clip;
};

using InputHistoryRing = PreparedHistory;
using InputHistoryTransport = PreparedHistory;
} // namespace

TEST_F (InputHistoryRing, HoldsTheLastThirtySecondsOfSoundWithoutBlockingTheAudioThread)
{
    {
        const test::AudioThreadProbe probe; // from the first block after preparation
        host.play (history, 40.0);

        if (test::AudioThreadProbe::available())
        {
            EXPECT_EQ (probe.allocations(), 0);
            EXPECT_EQ (probe.blockingLocks(), 0);
            EXPECT_EQ (probe.waits(), 0);
        }
    }

    EXPECT_EQ (history.availableSeconds(), 30.0);

    ASSERT_TRUE (history.snapshot (40.0, clip));
    ASSERT_EQ (clip.buffer.getNumSamples(), 1440000);
    EXPECT_EQ (clip.buffer.getNumChannels(), 2);
    EXPECT_EQ (clip.sampleRate, rate);
    EXPECT_EQ (clip.tempo, 120.0);
    expectNumberedFrom (clip, 0, 1440000, 480000);
}

TEST_F (InputHistoryRing, KeepsThreeSecondsOfASilenceAndNeverEndsAClipInIt)
{
    host.play (history, 10.0);
    host.play (history, 5.0, Host::Signal::silence);

    EXPECT_EQ (history.availableSeconds(), 10.0);

    ASSERT_TRUE (history.snapshot (5.0, clip));
    ASSERT_EQ (clip.buffer.getNumSamples(), 240000);
    expectNumberedFrom (clip, 0, 240000, 240000);

    // The next sound follows the three seconds of silence that were kept, not the five.
    host.play (history, 1.0);
    ASSERT_TRUE (history.snapshot (5.0, clip));
    ASSERT_EQ (clip.buffer.getNumSamples(), 240000);
    expectNumberedFrom (clip, 0, 48000, 432000);
    expectSilent (clip, 48000, 144000);
    expectNumberedFrom (clip, 192000, 48000, 720000);
}

TEST_F (InputHistoryRing, GivesWhatExistsAndRefusesWhatCannotBeGiven)
{
    InputHistory unprepared;
    EXPECT_FALSE (unprepared.snapshot (1.0, clip));
    EXPECT_EQ (unprepared.availableSeconds(), 0.0);

    EXPECT_FALSE (history.snapshot (1.0, clip)); // nothing recorded yet
    host.play (history, 8.0);

    struct Case
    {
        double seconds;
        int frames; // 0: refused
    };

    const Case cases[] = { { 12.0, 384000 }, { 2.5, 120000 }, { 1.0 / 96000.0, 1 },
                           { 0.0, 0 }, { -1.0, 0 }, { std::nan (""), 0 }, { 1.0e300, 384000 } };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.seconds);
        clip.buffer.setSize (2, 500000);

        if (row.frames == 0)
        {
            EXPECT_FALSE (history.snapshot (row.seconds, clip));
            continue;
        }

        ASSERT_TRUE (history.snapshot (row.seconds, clip));
        ASSERT_EQ (clip.buffer.getNumSamples(), row.frames);
        expectNumberedFrom (clip, 0, row.frames, 384000 - row.frames);
    }
}

TEST_F (InputHistoryRing, RecordsNothingWhileTheTransportStands)
{
    host.playing = false;
    host.play (history, 1.0);

    EXPECT_EQ (history.availableSeconds(), 0.0);
    EXPECT_EQ (history.ageMs(), 0u);

    host.playing = true;
    host.play (history, 1.0);
    host.playing = false;
    const auto ageAtStop = history.ageMs();

    for (int i = 0; i < 5; ++i)
    {
        juce::Thread::sleep (10);
        host.play (history, 0.01);
    }

    EXPECT_GE (history.ageMs(), ageAtStop + 40);
    EXPECT_EQ (history.availableSeconds(), 1.0);
}

TEST_F (InputHistoryRing, StoresAMonoInputInBothChannels)
{
    host.block.setSize (1, Host::blockSize);
    host.play (history, 1.0);

    ASSERT_TRUE (history.snapshot (1.0, clip));
    expectNumberedFrom (clip, 0, 48000, 0);
}

TEST_F (InputHistoryRing, APrepareAtTheSameRateKeepsTheHistoryAndAnotherRateStartsAfresh)
{
    host.play (history, 2.0);

    history.prepare (rate);
    EXPECT_EQ (history.availableSeconds(), 2.0);

    history.prepare (0.0);
    EXPECT_EQ (history.availableSeconds(), 0.0);
    host.play (history, 1.0); // ignored while switched off
    history.prepare (rate);
    EXPECT_EQ (history.availableSeconds(), 2.0);

    history.prepare (44100.0);
    EXPECT_EQ (history.availableSeconds(), 0.0);
    EXPECT_FALSE (history.snapshot (1.0, clip));
}

TEST (InputHistoryLifetime, BlocksOfAnySizeWrapAroundTheRingAndStayInside)
{
    // At 100 Hz the ring holds 3000 frames: blocks shorter, longer and just short of it wrap.
    InputHistory history;
    Clip clip;
    juce::int64 frame = 0;

    for (const double sampleRate : { 100.0, 101.0, 100.0 })
    {
        SCOPED_TRACE (sampleRate);
        history.prepare (sampleRate);
        const auto ringFrames = (juce::int64) std::llround (sampleRate * InputHistory::historySeconds);
        juce::int64 written = 0;

        for (const int size : { 7, 4000, 2999, 1, 1500, 3030, 2 })
        {
            SCOPED_TRACE (size);
            juce::AudioBuffer<float> block (2, size);

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < size; ++i)
                    block.setSample (channel, i, soundAt (frame + i));

            history.push (block, true, 0.0, -1, nullptr);
            frame += size;
            written += size;

            // Always the newest frames; a block longer than the ring leaves only its end.
            const auto expected = juce::jmin (written, ringFrames);
            ASSERT_TRUE (history.snapshot (InputHistory::historySeconds, clip));
            ASSERT_EQ (clip.buffer.getNumSamples(), expected);
            expectNumberedFrom (clip, 0, (int) expected, frame - expected);
        }
    }
}

TEST (InputHistoryPoints, StartOnlyWhereTheHostJumpsOrChanges)
{
    struct Case
    {
        const char* name;
        std::function<void (Host&, InputHistory&)> change;
        size_t points;
    };

    const Case cases[] = {
        { "playing on", [] (Host&, InputHistory&) {}, 1 },
        { "sample position off by 1", [] (Host& h, InputHistory&) { h.samples += 1; }, 1 },
        { "sample position off by 2", [] (Host& h, InputHistory&) { h.samples += 2; }, 2 },
        { "120 to 121 BPM", [] (Host& h, InputHistory&) { h.changeMusic (h.ppq(), 121.0); }, 1 },
        { "120 to 122 BPM", [] (Host& h, InputHistory&) { h.changeMusic (h.ppq(), 122.0); }, 2 },
        { "four-four to three-four", [] (Host& h, InputHistory&) { h.numerator = 3; }, 2 },
        { "a loop back in the music", [] (Host& h, InputHistory&) { h.changeMusic (0.0, h.bpm); }, 2 },
        { "the transport stops for a block", [] (Host& h, InputHistory& history) {
              h.playing = false;
              h.play (history, 0.01);
              h.playing = true;
          }, 2 },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        InputHistory history;
        history.prepare (rate);
        Host host;
        host.play (history, 1.0);
        row.change (host, history);
        host.play (history, 1.0);

        Clip clip;
        ASSERT_TRUE (history.snapshot (2.0, clip));
        ASSERT_EQ (clip.transport.size(), row.points);
        EXPECT_EQ (clip.transport[0].offset, 0);
        EXPECT_EQ (clip.transport[0].hostSamples, 0);

        if (row.points == 2)
        {
            EXPECT_EQ (clip.transport[1].offset, 48000);
        }
    }

    // Hosts that give less: only the sample position, or nothing at all, still play on.
    for (const bool givesSamples : { true, false })
    {
        SCOPED_TRACE (givesSamples ? "samples only" : "no transport");
        InputHistory history;
        history.prepare (rate);
        Host host;
        host.givesMusic = false;
        host.givesSamples = givesSamples;
        host.play (history, 2.0);

        Clip clip;
        ASSERT_TRUE (history.snapshot (1.0, clip));
        ASSERT_EQ (clip.transport.size(), 1u);
        EXPECT_EQ (clip.transport[0].hostSamples, givesSamples ? 48000 : -1);
        EXPECT_EQ (clip.tempo, 120.0);
    }
}

TEST_F (InputHistoryTransport, AClipStartsWithThePositionThatHeldAtItsFirstFrame)
{
    host.play (history, 2.0);
    host.samples += 10000; // a jump at 2 s
    host.play (history, 2.0);
    host.samples += 10000; // and at 4 s
    host.play (history, 2.0);
    host.play (history, 0.5, Host::Signal::silence);
    host.samples += 10000; // at 6.5 s, in silence after the last sound
    host.play (history, 0.5, Host::Signal::silence);

    ASSERT_TRUE (history.snapshot (3.0, clip)); // 3 s to 6 s
    ASSERT_EQ (clip.transport.size(), 2u);

    // Moved on from the point at 2 s by one second.
    const auto& first = clip.transport[0];
    EXPECT_EQ (first.offset, 0);
    EXPECT_EQ (first.hostSamples, 96000 + 10000 + 48000);
    EXPECT_EQ (*first.position.getTimeInSamples(), 154000);
    EXPECT_NEAR (*first.position.getPpqPosition(), 154000.0 / 24000.0, 1e-9);
    EXPECT_EQ (first.tempo, 120.0);

    EXPECT_EQ (clip.transport[1].offset, 48000);
    EXPECT_EQ (clip.transport[1].hostSamples, 192000 + 20000);
}

TEST_F (InputHistoryTransport, WithoutAPointBeforeTheClipTheOldestIsMovedBack)
{
    host.play (history, 1.0);

    // A host that jumps at every block: more points than the ring keeps.
    for (int i = 0; i < 300; ++i)
    {
        host.samples += 5;
        host.play (history, 0.01);
    }

    ASSERT_TRUE (history.snapshot (30.0, clip));
    ASSERT_EQ (clip.transport.size(), 1u + InputHistory::transportSlots);

    // The oldest point kept is jump 45, at 1 s + 44 blocks; moved back to the clip's start.
    const juce::int64 oldestOffset = 48000 + 44 * Host::blockSize;
    EXPECT_EQ (clip.transport[1].offset, oldestOffset);
    EXPECT_EQ (clip.transport[0].hostSamples, clip.transport[1].hostSamples - oldestOffset);
}

TEST (InputHistoryConcurrency, ASnapshotWhileTheAudioThreadWritesIsWholeAndTrue)
{
    InputHistory history;
    history.prepare (rate);
    std::atomic<bool> stop { false };

    // The host's sample position is the frame number, so every point of a clip can be checked
    // against the audio at its offset.
    std::thread audio ([&] {
        Host host;

        while (! stop)
            host.play (history, 0.01);
    });

    while (history.availableSeconds() < 30.0)
        juce::Thread::sleep (1);

    // Whole-ring clips too: their first frames are the next the audio thread overwrites.
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE (round);
        Clip clip;
        ASSERT_TRUE (history.snapshot (round % 2 == 0 ? 30.0 : 0.5, clip));
        ASSERT_FALSE (clip.transport.empty());

        const int frames = clip.buffer.getNumSamples();
        ASSERT_GT (frames, 0);

        for (size_t p = 0; p < clip.transport.size(); ++p)
        {
            const auto& point = clip.transport[p];
            const auto from = (int) point.offset;
            const auto to = p + 1 < clip.transport.size() ? (int) clip.transport[p + 1].offset : frames;
            ASSERT_GE (point.hostSamples, 0);
            expectNumberedFrom (clip, from, to - from, point.hostSamples);
        }
    }

    stop = true;
    audio.join();
}
} // namespace morlex
