/*
 * Renders short clips offline through a chain of plug-ins and checks the block lengths, the audio,
 * the play head and the meter figures. A test typically adds plug-ins to a scene, readies it for a
 * clip and drives a CaptureRender with block budgets, or has the scene do the whole capture in one
 * call. Silent flush blocks go through the chain first; they count as rendered samples but are
 * neither tapped nor metered. The measured part of the clip then fills the taps, whose recording
 * is compared with the clip, with computed positions or with the same plug-ins run directly.
 */
#include "CaptureScene.h"
#include "measure/capture/CaptureThreads.h"
#include "measure/meters/MeterSignals.h"
#include "support/AudioThreadProbe.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <thread>

namespace morlex
{
namespace
{
using test::captureRate;

// 96000 / 512 is 187.5, so the flush takes 188 blocks, or 96256 samples. The tests below use this
// to tell flush calls from clip calls, so it must change together with the flush length or the
// block size of the render.
constexpr int flushBlocks = 188; // 2 s at 48 kHz, rounded up to whole blocks

// Ties a sample offset in the clip to a host position. The time is set in samples and in seconds
// from the same number, so the two forms cannot disagree. The point says "playing", so a play head
// found stopped after a render did not get that from the point.
TransportPoint pointAt (juce::int64 offset, juce::int64 hostSamples)
{
    TransportPoint point;
    point.offset = offset;
    point.position.setTimeInSamples (hostSamples);
    point.position.setTimeInSeconds ((double) hostSamples / captureRate);
    point.position.setIsPlaying (true);
    return point;
}

/** Short-term loudness of the signal's first samples, straight from libebur128. */
double shortTermOf (const juce::AudioBuffer<float>& signal, int samples)
{
    // Short-term loudness covers the last 3 s of what was fed, so the count of samples decides
    // where the window ends: 144000 gives the reading at 3.0 s, 148800 the one at 3.1 s, over 0.1
    // s to 3.1 s. The signal must hold at least that many samples in two channels.
    auto* state = ebur128_init (2, (unsigned long) captureRate, EBUR128_MODE_S);
    std::vector<float> interleaved ((size_t) samples * 2);
    for (int i = 0; i < samples; ++i)
        for (int ch = 0; ch < 2; ++ch)
            interleaved[(size_t) (i * 2 + ch)] = signal.getSample (ch, i);
    // libebur128 counts frames here, one sample of both channels, so the count is half the size of
    // the interleaved buffer.
    ebur128_add_frames_float (state, interleaved.data(), (size_t) samples);
    double value = 0.0;
    ebur128_loudness_shortterm (state, &value);
    ebur128_destroy (&state);
    return value;
}
} // namespace

TEST (CaptureRender, FlushesTwoSecondsThenCutsTheClipIntoBlocksOnTheTransportPoints)
{
    const struct
    {
        const char* name;
        int samples;
        std::vector<juce::int64> pointOffsets;
        bool clear;
        // Expected lengths of the blocks after the flush. A transport point ends the running block
        // and a full one starts there: 1212 samples with a point at 700 give 512, then 188 up to
        // the point, then 512. The point at 0 must not produce an empty block.
        std::vector<int> clipBlocks;
    } rows[] = {
        { "1000 samples", 1000, {}, false, { 512, 488 } },
        { "a transport point at 700", 1212, { 0, 700 }, false, { 512, 188, 512 } },
        { "a point on a block line cuts nothing", 1024, { 512 }, false, { 512, 512 } },
        { "a clip flagged clear", 1000, {}, true, { 512, 488 } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        test::CaptureScene scene;
        const int gain = scene.add (fixtures::kFxGain);
        auto clip = test::clipOf (test::sine (2, row.samples / captureRate, captureRate, 440.0, 0.5));
        // Clearing also sets the buffer's own "is clear" flag, which JUCE's copy operations use to
        // skip reading the samples, so this row takes another path than a buffer that merely holds
        // zeros.
        if (row.clear)
            clip.buffer.clear();
        // Host time runs on without a jump here, 1000 at offset 0 and 1700 at offset 700, and the
        // block is still cut: the point itself makes the cut, not a break in the time.
        for (auto offset : row.pointOffsets)
            clip.transport.push_back (pointAt (offset, 1000 + offset));
        scene.ready (clip);

        test::RecordingTaps taps (gain, row.samples);
        CaptureRender render (scene.chain, scene.meters, scene.playHead, clip, clip.sampleRange (0.0, 0.0), &taps);
        std::vector<juce::int64> lengths;
        const int calls = flushBlocks + (int) row.clipBlocks.size();
        for (int call = 1; call <= calls; ++call)
        {
            // With a budget of one block per call, the growth of the rendered count is the length
            // of that block.
            const auto before = render.samplesRendered();
            const bool done = render.renderBlocks (1);
            lengths.push_back (render.samplesRendered() - before);
            // Done must come with the last clip block itself, not with an extra empty call after
            // it.
            EXPECT_EQ (done, call == calls) << "call " << call;
            // The render counts as started as soon as the last flush block is through, on call
            // 188, before any sample of the clip is rendered.
            EXPECT_EQ (render.isStarted(), call >= flushBlocks) << "call " << call;
        }

        const std::vector<juce::int64> flush (lengths.begin(), lengths.begin() + flushBlocks);
        EXPECT_EQ (flush, std::vector<juce::int64> (flushBlocks, 512));
        EXPECT_EQ (std::vector<int> (lengths.begin() + flushBlocks, lengths.end()), row.clipBlocks);
        EXPECT_EQ (taps.inputLengths, row.clipBlocks) << "the flush is never tapped";
        EXPECT_EQ (render.samplesRendered(), flushBlocks * 512 + row.samples);
        EXPECT_GE (render.flushMs(), 0.0);

        // The clip went through unchanged (a 0 dB gain), or as silence when it was flagged clear.
        ASSERT_EQ (taps.recordedLength, row.samples);
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < row.samples; ++i)
                worst = juce::jmax (worst, std::abs (taps.recorded.getSample (ch, i)
                                                     - (row.clear ? 0.0f : clip.buffer.getSample (ch, i))));
        EXPECT_LT (worst, 1.0e-6f);

        // Done: the play head stands at the clip's end, stopped, and more calls change nothing.
        EXPECT_FALSE (scene.playHead.getPosition()->getIsPlaying());
        // A caller may ask again after the end: the answer stays true and no sample is added.
        EXPECT_TRUE (render.renderBlocks (1));
        EXPECT_EQ (render.samplesRendered(), flushBlocks * 512 + row.samples);
    }
}

TEST (CaptureRender, ABudgetOfManyBlocksRendersTheFlushAndTheClipInOneCall)
{
    test::CaptureScene scene;
    const auto clip = test::clipOf (test::sine (2, 0.5, captureRate, 440.0, 0.5));
    scene.ready (clip);
    CaptureRender render (scene.chain, scene.meters, scene.playHead, clip, clip.sampleRange (0.0, 0.0), nullptr);
    // A budget that ends exactly with the flush stops there and is not yet done. The 24000 samples
    // of the clip then need 47 blocks, 46 full ones and one of 448, well inside the next budget of
    // 1000.
    EXPECT_FALSE (render.renderBlocks (flushBlocks));
    EXPECT_EQ (render.samplesRendered(), flushBlocks * 512);
    EXPECT_TRUE (render.renderBlocks (1000));
    EXPECT_EQ (render.samplesRendered(), flushBlocks * 512 + 24000);
}

TEST (CaptureRender, PluginsSeeTheOfflinePlayHeadFollowTheClip)
{
    // The position fixture writes the host's time in samples into every sample it puts out.
    const struct
    {
        const char* name;
        std::vector<TransportPoint> points;
        // The position expected in sample k of the output. It counts on from the latest point: in
        // the second row sample 699 holds 96699 and sample 700 jumps to 400000. With its only
        // point at 300, the third row counts back to the start, so sample 0 holds 49700.
        std::function<float (int)> expected;
    } rows[] = {
        { "no host positions: the clip's own timeline", {}, [] (int k) { return (float) k; } },
        { "host positions at 0 and 700",
          { pointAt (0, 96000), pointAt (700, 400000) },
          [] (int k) { return (float) (k < 700 ? 96000 + k : 400000 + k - 700); } },
        { "a first position after the start is moved back", { pointAt (300, 50000) },
          [] (int k) { return (float) (50000 - 300 + k); } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        test::CaptureScene scene;
        const int position = scene.add (fixtures::kFxPosition);
        // Louder than any position, so the output guard does not take them for a runaway.
        juce::AudioBuffer<float> loud (2, 1500);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (loud.getWritePointer (ch), 5000.0f, 1500);
        auto clip = test::clipOf (loud);
        clip.transport = row.points;

        test::RecordingTaps taps (position, 1500);
        scene.capture (clip, &taps);
        ASSERT_EQ (taps.recordedLength, 1500);
        int wrong = 0, first = -1;
        // Exact comparison is sound here: a float holds every whole number up to 2^24, and the
        // largest position is 400799. Only the first wrong sample is kept for the message.
        for (int k = 0; k < 1500; ++k)
            if (taps.recorded.getSample (0, k) != row.expected (k) && ++wrong == 1)
                first = k;
        EXPECT_EQ (wrong, 0) << "first at " << first << ": " << (first >= 0 ? taps.recorded.getSample (0, first) : 0.0f);
        EXPECT_FALSE (scene.playHead.getPosition()->getIsPlaying());
    }
}

TEST (CaptureRender, ShortTermReadingsFallExactlyAtThreeSecondsAndEveryTenthAfter)
{
    // A rising level makes every reading differ, so the list shows how many were taken and where.
    const auto signalOf = [] (double seconds)
    {
        auto signal = test::sine (2, seconds, captureRate, 997.0, 1.0);
        // 148800 samples are 3.1 s, the longest clip, over which the gain climbs from 0.03 towards
        // 0.1. Shorter clips follow the same ramp and so are exact beginnings of the long one,
        // which lets one pair of reference readings serve the rows.
        for (int i = 0; i < signal.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                signal.setSample (ch, i, signal.getSample (ch, i) * (0.03f + 0.07f * (float) i / 148800.0f));
        return signal;
    };
    const auto full = signalOf (3.1);
    const auto at3 = shortTermOf (full, 144000), at31 = shortTermOf (full, 148800);
    // The two readings must lie much further apart than the tolerance of 0.01 used below, or a
    // reading taken at the wrong time could pass.
    ASSERT_GT (at31 - at3, 0.2);

    const struct
    {
        double seconds;
        bool distribution;
        // With a single reading all three percentiles equal it. With two, p10 and p50 give the
        // lower and p95 the higher one, so a missing or additional reading would show.
        double p10, p50, p95;
    } rows[] = {
        { 2.9, false, 0, 0, 0 },
        { 3.0, true, at3, at3, at3 },
        { 3.1, true, at3, at3, at31 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.seconds);
        test::CaptureScene scene;
        scene.add (fixtures::kFxGain);
        scene.capture (test::clipOf (signalOf (row.seconds)), nullptr);
        const auto dist = scene.meters.report()["input"]["lufs_s_dist"];
        ASSERT_EQ (dist.isObject(), row.distribution);
        if (! row.distribution)
            continue;
        EXPECT_NEAR ((double) dist["p10"], row.p10, 0.01);
        EXPECT_NEAR ((double) dist["p50"], row.p50, 0.01);
        EXPECT_NEAR ((double) dist["p95"], row.p95, 0.01);
    }
}

TEST (CaptureRenderConcurrency, RenderFedMetersMeasureTheSameOnTheirOwnThreadsAsOnTheMessageThread)
{
    // Off the message thread each side is measured on a thread of its own, readings included;
    // every figure of the report must come out as when the render measures them itself.
    const auto clip = test::clipOf (test::pinkNoise (2, 4.5, captureRate, 0.4));
    const auto reportOf = [&clip] (bool onMessageThread)
    {
        test::CaptureScene scene;
        scene.add (fixtures::kFxGain);
        test::setParameter (*scene.chain.processorAt (0), "Gain", test::fixtureGain (3.0f));
        // The scene is not readied for a clip in this test, so the chain and the separate meters
        // are prepared by hand, and this has to happen before the render is built.
        scene.chain.prepareNow();
        Meters meters { Meters::Feed::renderThread, CaptureThreads::meterSideThreads() };
        meters.prepare (captureRate, 2, 3, false);
        meters.prepareForCapture (captureRate, 2, 4.5);
        juce::String report;
        const auto render = [&]
        {
            CaptureRender capture (scene.chain, meters, scene.playHead, clip, clip.sampleRange (0.0, 0.0), nullptr);
            EXPECT_TRUE (capture.renderBlocks (std::numeric_limits<int>::max()));
            // The report is taken on the rendering thread, right after the last block and before
            // the join, so it also shows that the meters' threads have finished their work by
            // then.
            report = juce::JSON::toString (meters.report(), true);
        };
        if (onMessageThread)
            render();
        else
            std::thread (render).join();
        return report;
    };
    const auto own = reportOf (false);
    // Two reports that both lacked the readings would still be equal, so their presence is checked
    // first. The clip's 4.5 s are longer than the 3 s the first reading needs.
    EXPECT_TRUE (own.contains ("lufs_s_dist")) << "short-term readings were taken";
    EXPECT_EQ (own, reportOf (true));
}

TEST (CaptureRender, MetersLineUpTheOutputByTheChainsLatency)
{
    test::CaptureScene scene;
    scene.add (fixtures::kFxLatency); // 100 samples
    const auto clip = test::clipOf (test::sine (2, 1.0, captureRate, 440.0, 0.5));
    scene.capture (clip, nullptr);
    EXPECT_EQ (scene.meters.getLatencySamples(), 100);
    EXPECT_EQ ((int) scene.meters.report()["latency_samples"], 100);
}

TEST (CaptureRender, AMeasuredRangeRendersTheLeadInUnmeteredAndUntapped)
{
    test::CaptureScene scene;
    const int gain = scene.add (fixtures::kFxGain);
    auto clip = test::clipOf (test::sine (2, 2.0, captureRate, 440.0, 0.5));
    scene.ready (clip);
    const ClipRange range { 48128, 24000 }; // a block line, as Clip::sampleRange gives
    // Room for the whole clip of 96000 samples, so that a tapped lead-in of 48128 samples (94
    // blocks) would show up in the recorded length. The range ends at 72128, and the rendered
    // count shows that the rest of the clip is left out.
    test::RecordingTaps taps (gain, 96000);
    CaptureRender render (scene.chain, scene.meters, scene.playHead, clip, range, &taps);
    EXPECT_TRUE (render.renderBlocks (std::numeric_limits<int>::max()));
    EXPECT_EQ (render.samplesRendered(), flushBlocks * 512 + 48128 + 24000);
    EXPECT_EQ (taps.recordedLength, 24000);
    int total = 0;
    for (auto n : taps.inputLengths)
        total += n;
    EXPECT_EQ (total, 24000);
    EXPECT_NEAR ((double) scene.meters.report()["since_reset_s"], 0.5, 1.0e-9);
}

TEST (CaptureRender, ACaptureSoundsLikeTheSamePluginsRenderedDirectly)
{
    const auto zam = test::systemPlugin ("ZamCompX2.vst3");
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    // The order matters: the gain in slot 0 feeds the compressor in slot 1, and the latency
    // fixture comes last, so tapping slot 2 below records what has passed through all three.
    const juce::String bundles[] = { fixtures::kFxGain, zam, fixtures::kFxLatency };
    const auto settle = [] (juce::AudioPluginInstance& instance, int index)
    {
        if (index == 0)
            test::setParameter (instance, "Gain", test::fixtureGain (12.0f)); // drives the compressor
    };

    test::CaptureScene scene;
    for (int i = 0; i < 3; ++i)
    {
        scene.add (bundles[i]);
        settle (*scene.chain.processorAt (i), i);
    }
    const auto clip = test::clipOf (test::pinkNoise (2, 1.5, captureRate, 0.3));
    const int length = clip.buffer.getNumSamples();
    test::RecordingTaps taps (2, length);
    scene.capture (clip, &taps);
    ASSERT_EQ (taps.recordedLength, length);

    // The same plug-ins, fresh and prepared alike, fed the same flush and the same blocks.
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> direct;
    for (int i = 0; i < 3; ++i)
    {
        direct.push_back (test::createPlugin (bundles[i], captureRate, 512));
        ASSERT_NE (direct.back(), nullptr);
        settle (*direct.back(), i);
        direct.back()->reset();
        direct.back()->prepareToPlay (captureRate, 512);
    }
    const juce::ScopedNoDenormals noDenormals;
    juce::AudioBuffer<float> block (2, 512), output (2, length);
    juce::MidiBuffer midi;
    for (int b = 0; b < flushBlocks; ++b)
    {
        // The plug-ins write into the block in place, so it has to be silenced again before each
        // round.
        block.clear();
        for (auto& instance : direct)
            instance->processBlock (block, midi);
    }
    for (int at = 0; at < length; at += 512)
    {
        const int n = juce::jmin (512, length - at);
        // The clip has no transport points, so plain steps of 512 match the cuts of the render.
        // 72000 samples make 140 full blocks and a last one of 320; the compressor and the delay
        // carry their state from one block to the next.
        block.setSize (2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, clip.buffer, ch, at, n);
        for (auto& instance : direct)
            instance->processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, at, block, ch, 0, n);
    }

    float worst = 0.0f, loudest = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
        {
            worst = juce::jmax (worst, std::abs (taps.recorded.getSample (ch, i) - output.getSample (ch, i)));
            loudest = juce::jmax (loudest, std::abs (output.getSample (ch, i)));
        }
    // Two silent outputs would match perfectly, so the direct one must be clearly audible before
    // the difference means anything.
    EXPECT_GT (loudest, 0.1f);
    EXPECT_LE (worst, 1.0e-6f);
    for (auto& instance : direct)
        instance->releaseResources();
}

TEST (CaptureRender, ClipBlocksAllocateNothingOnceTheTapsAreBuilt)
{
    if (! test::AudioThreadProbe::available())
        GTEST_SKIP() << "allocation counting is unavailable under a sanitizer";

    // Placeholders keep the plug-ins' own allocations out of the count; they are tapped as slots.
    test::CaptureScene scene;
    const auto description = test::describePlugin (fixtures::kFxGain);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE (scene.chain.insertSlot (scene.chain.makePlaceholder (*description, {}, "not installed", false), 0));
    auto clip = test::clipOf (test::pinkNoise (2, 4.0, captureRate, 0.5));
    // Host positions off the block lines make blocks of every length.
    for (juce::int64 offset = 0; offset < 192000; offset += 1000)
        clip.transport.push_back (pointAt (offset, 5000 + offset));
    scene.ready (clip);

    SlotTaps taps;
    CaptureRender render (scene.chain, scene.meters, scene.playHead, clip, clip.sampleRange (0.0, 0.0), &taps);
    // The one block beyond the flush brings the render into the clip, so the taps are built before
    // the counting begins. The two slots give three taps.
    ASSERT_FALSE (render.renderBlocks (flushBlocks + 1));
    ASSERT_EQ (taps.getTapCount(), 3);

    int allocations = 0;
    bool done = false;
    {
        // The probe lives only around the render call, and its count is read before it goes, so
        // the checks and the report below may allocate freely.
        const test::AudioThreadProbe probe;
        done = render.renderBlocks (std::numeric_limits<int>::max());
        allocations = probe.allocations();
    }
    EXPECT_TRUE (done);
    EXPECT_EQ (allocations, 0);
    EXPECT_GT ((double) scene.meters.report()["output"]["lufs_i"], -40.0) << "the blocks were measured";
}
} // namespace morlex
