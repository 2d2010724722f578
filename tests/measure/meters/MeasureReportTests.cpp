/*
 * Checks the report that Meters builds: key order, rounding, readings for silence and the change
 * from input to output. The tests prepare a Meters, play a synthetic signal through test::feed and
 * read the resulting juce::var by key. feed pushes a block to the input, runs the chain on that
 * same block and pushes the result to the output, so the chains defined here decide what the
 * change section has to show. Where a chain delays, the meters are told the same latency before
 * the feed.
 */
#include "measure/meters/Meters.h"
#include "MeterSignals.h"
#include "platform/JsonText.h"
#include "support/MemberNames.h"

#include <gtest/gtest.h>

#include <memory>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;

/** As the report leaves the plug-in. */
juce::String oneLine (const juce::var& value) { return toJsonText (value); }

/** A chain that delays by a fixed number of samples and then applies a gain. */
test::ChainStep delayedGain (int delay, float gain)
{
    // The line starts with delay zeros per channel. It sits behind a shared_ptr because copying a
    // std::function copies its callable, and copies of the chain then go on with one history. It
    // holds two channels, so a block may have no more.
    auto line = std::make_shared<std::vector<std::vector<float>>> (2, std::vector<float> ((size_t) delay, 0.0f));
    return [line, delay, gain] (juce::AudioBuffer<float>& block)
    {
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
        {
            auto& held = (*line)[(size_t) ch];
            auto* x = block.getWritePointer (ch);
            for (int i = 0; i < block.getNumSamples(); ++i)
            {
                // Pushing before reading makes a delay of 0 work: the new sample is also the front
                // and leaves at once. With a delay of 2, the input 1, 2, 3 comes out as 0, 0, 1
                // times the gain.
                held.push_back (x[i]);
                x[i] = held.front() * gain;
                held.erase (held.begin());
            }
        }
    };
}

test::ChainStep resonance (double hz, float gainDb)
{
    // One filter per channel, since a filter keeps its own past samples. They outlive the call, so
    // the output runs on unbroken over block borders. makePeakFilter takes a linear factor: 12 dB
    // is passed as about 3.98.
    auto filters = std::make_shared<std::array<juce::IIRFilter, 2>>();
    for (auto& filter : *filters)
        filter.setCoefficients (juce::IIRCoefficients::makePeakFilter (rate, hz, 6.0, juce::Decibels::decibelsToGain (gainDb)));
    return [filters] (juce::AudioBuffer<float>& block)
    {
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            (*filters)[(size_t) ch].processSamples (block.getWritePointer (ch), block.getNumSamples());
    };
}

TEST (MeasureReportTest, SilenceReadsMinus120AndNullsInTheFixedKeyOrder)
{
    Meters meters;
    meters.prepare (rate, 2, 3, true);
    juce::AudioBuffer<float> silence (2, 48000 * 4);
    silence.clear();
    test::feed (meters, silence);
    const auto report = meters.report();

    // The names are compared as one joined string, so a key that is added, dropped or moved fails
    // the test.
    EXPECT_EQ (test::memberNames (report).joinIntoString (","),
               "sample_rate,window_s,since_reset_s,latency_samples,band_centers_hz,input,output,change");
    EXPECT_EQ (oneLine (report["band_centers_hz"]),
               "[20.0, 25.0, 31.5, 40.0, 50.0, 63.0, 80.0, 100.0, 125.0, 160.0, 200.0, 250.0, 315.0, 400.0, 500.0, 630.0, "
               "800.0, 1000.0, 1250.0, 1600.0, 2000.0, 2500.0, 3150.0, 4000.0, 5000.0, 6300.0, 8000.0, 10000.0, 12500.0, "
               "16000.0, 20000.0]");
    EXPECT_EQ ((double) report["window_s"], 3.0);
    EXPECT_NEAR ((double) report["since_reset_s"], 4.0, 1.0e-9);

    juce::String bands;
    for (int j = 0; j < 31; ++j)
        bands << (j > 0 ? ", " : "") << "-120.0";
    for (const auto* sideName : { "input", "output" })
    {
        SCOPED_TRACE (sideName);
        // Comparing the text of a whole side fixes key order, number format and the difference
        // between null and a number. For silence ldr_db, tail_db and decay_s are null, while
        // crest_db and lra read 0.0 and correlation 1.0.
        EXPECT_EQ (oneLine (report[sideName]),
                   juce::String (R"({"lufs_m": -120.0, "lufs_s": -120.0, "lufs_i": -120.0, "lra": 0.0, "true_peak_dbtp": -120.0, )"
                                 R"("rms_db": -120.0, "crest_db": 0.0, "ldr_db": null, "bands_db": [)")
                       + bands
                       + R"(], "centroid_hz": 0.0, "sibilance_db": -120.0, "sibilance_rel_db": 0.0, "sibilance_peak_rel_db": -120.0, )"
                         R"("sub_db": -120.0, "sub_rel_db": 0.0, "noise_floor_db": -120.0, "resonances": [], "correlation": 1.0, )"
                         R"("width_db": -120.0, "onsets_per_s": 0.0, "clipping": {"hard_clip_ratio": 0.0, "flat_top_runs": 0}, )"
                         R"("space": {"tail_db": null, "decay_s": null, "note_ends": 0}})");
    }
    EXPECT_EQ (oneLine (report["change"]),
               R"({"bands_delta_db": null, "level_change_db": {"median": null, "p10": null, "p90": null, "frames": 0}, )"
               R"("resonances_delta": []})");
}

TEST (MeasureReportTest, LoudSignalWithAResonance)
{
    Meters meters;
    meters.prepare (rate, 2, 3, true);
    auto signal = test::pinkNoise (2, 10.0, rate, 0.7);
    // The filter runs on the signal before it is fed, so both sides hear the same resonance and
    // the chain itself stays unity.
    resonance (2500.0, 12.0) (signal);
    meters.reset();
    test::feed (meters, signal);
    const auto report = meters.report();
    const auto& side = report["input"];

    EXPECT_EQ ((double) report["window_s"], 3.0) << "10 s after the reset with a 3 s window";
    EXPECT_NEAR ((double) report["since_reset_s"], 10.0, 0.011);
    EXPECT_GT ((double) side["lufs_i"], -30.0);
    EXPECT_LT ((double) side["lufs_i"], -5.0);
    EXPECT_GE ((double) side["true_peak_dbtp"], (double) side["rms_db"]);
    // Crest is peak over RMS, so the peak is taken by hand from the stretch the window covers:
    // samples 336000 to 480000, the last 3 s of 10 s. The search covers channel 0 only, so the
    // match is a loose one.
    EXPECT_NEAR ((double) side["crest_db"],
                 juce::Decibels::gainToDecibels ((double) signal.getMagnitude (0, 48000 * 7, 48000 * 3)) - (double) side["rms_db"], 0.5);
    EXPECT_NEAR ((double) side["correlation"], 0.0, 0.1) << "independent noise per channel";
    // Independent channels of equal level put as much energy into their difference as into their
    // sum, a ratio of 0 dB.
    EXPECT_NEAR ((double) side["width_db"], 0.0, 0.5);

    // Rounded figures: ldr to 0.1, resonances to whole Hz, 0.1 dB and 0.01.
    const auto ldr = (double) side["ldr_db"];
    // Rounding a rounded value changes nothing: 7.3 becomes 73 and 7.3 again, whereas 7.34 would
    // come back as 7.3 and fail.
    EXPECT_EQ (ldr, std::round (ldr * 10.0) / 10.0);
    const auto resonances = side["resonances"];
    ASSERT_TRUE (resonances.isArray());
    ASSERT_GE (resonances.size(), 1);
    EXPECT_EQ (test::memberNames (resonances[0]).joinIntoString (","), "hz,above_local_db,steady");
    EXPECT_NEAR ((int) resonances[0]["hz"], 2500, 60);
    EXPECT_TRUE (resonances[0]["hz"].isInt());
    const auto above = (double) resonances[0]["above_local_db"], steady = (double) resonances[0]["steady"];
    EXPECT_EQ (above, std::round (above * 10.0) / 10.0);
    EXPECT_EQ (steady, std::round (steady * 100.0) / 100.0);
    EXPECT_GT (above, 4.0);

    // A unity chain: no change.
    const auto& change = report["change"];
    for (int j = 0; j < 31; ++j)
    {
        // A single band may be null within the array. It is passed over, because a null cast to
        // double reads as 0.0 and would look like a measured zero.
        if (! change["bands_delta_db"][j].isVoid())
        {
            EXPECT_NEAR ((double) change["bands_delta_db"][j], 0.0, 0.5) << "band " << j;
        }
    }
    EXPECT_NEAR ((double) change["level_change_db"]["median"], 0.0, 1.0e-9);
    EXPECT_EQ ((int) change["level_change_db"]["frames"], 30);
    ASSERT_EQ (change["resonances_delta"].size(), resonances.size());
    EXPECT_EQ (test::memberNames (change["resonances_delta"][0]).joinIntoString (","), "hz,delta_db");
    EXPECT_NEAR ((double) change["resonances_delta"][0]["delta_db"], 0.0, 0.5);
}

TEST (MeasureReportTest, SignalThatChangesFromInputToOutput)
{
    const auto signal = test::pinkNoise (2, 6.0, rate, 0.7);
    struct Row
    {
        const char* name;
        test::ChainStep chain;
        int latency;
        // Expected output level minus input level in dB. NaN marks a row whose exact change is not
        // stated; for that row only the sign is checked.
        double levelChange;
        bool resonanceAdded;
    };
    const Row rows[] = {
        { "6 dB down behind 1000 samples of latency", delayedGain (1000, 0.5f), 1000, test::amplitudeDb (0.5), false },
        { "a resonance added at 2500 Hz", resonance (2500.0, 12.0f), 0, std::nan (""), true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Meters meters;
        meters.prepare (rate, 2, 3, true);
        // This lets the meters pair an input sample with the output sample it became. Without it
        // the first row would compare levels 1000 samples, about 21 ms, apart.
        meters.setLatencySamples (row.latency);
        test::feed (meters, signal, 512, row.chain);
        const auto report = meters.report();
        const auto& change = report["change"];
        EXPECT_EQ ((int) report["latency_samples"], row.latency);

        const auto& level = change["level_change_db"];
        if (! std::isnan (row.levelChange))
        {
            // A plain gain moves the level of all frames alike, so the median and both percentiles
            // land on the same -6.02 dB.
            EXPECT_NEAR ((double) level["median"], row.levelChange, 1.0e-3);
            EXPECT_NEAR ((double) level["p10"], row.levelChange, 1.0e-3);
            EXPECT_NEAR ((double) level["p90"], row.levelChange, 1.0e-3);
            EXPECT_NEAR ((double) report["output"]["lufs_i"] - (double) report["input"]["lufs_i"], row.levelChange, 0.05);
        }
        else
        {
            EXPECT_GT ((double) level["median"], 0.0) << "a boost raises the level";
        }

        const auto& bands = change["bands_delta_db"];
        ASSERT_TRUE (bands.isArray());
        // Counting from 0 at 20 Hz, index 21 of the band centres is 2500 Hz, where the second row
        // adds its peak.
        const auto band2500 = (double) bands[21];
        if (row.resonanceAdded)
        {
            EXPECT_GT (band2500, 3.0);
            const auto& deltas = change["resonances_delta"];
            ASSERT_GE (deltas.size(), 1);
            EXPECT_NEAR ((int) deltas[0]["hz"], 2500, 60);
            EXPECT_GT ((double) deltas[0]["delta_db"], 4.0) << "the input had no resonance there";
        }
        else
        {
            // The loudness change is taken out of the bands.
            for (int j = 3; j < 31; ++j)
                EXPECT_NEAR ((double) bands[j], 0.0, 0.3) << "band " << j;
        }
    }
}

TEST (MeasureReportTest, AUnityChainChangesNoBandOfATransientSignalWithOrWithoutLatency)
{
    // Drum hits change from one frame to the next: a band change read on frames that fall on
    // other samples on the two sides shows up as a change the chain never made.
    const struct
    {
        const char* name;
        int latency;
    } rows[] = { { "no latency", 0 }, { "100 samples of latency", 100 }, { "1000 samples of latency", 1000 } };
    // A latency of 1000 samples spans almost 2 blocks of 512 but more than 15 of 64, so the two
    // sides have to line up across few and many block borders.
    for (const auto blockSize : { 512, 64 })
        for (const auto& row : rows)
        {
            SCOPED_TRACE (juce::String (row.name) + ", blocks of " + juce::String (blockSize));
            Meters meters;
            meters.prepare (rate, 2, 3, true);
            meters.setLatencySamples (row.latency);
            // A new chain for each run starts its delay line with zeros again. At 512 the 350400
            // samples end in a short block, at 64 they come out even.
            test::feed (meters, test::drumLoop (2, 7.3, rate), blockSize, delayedGain (row.latency, 1.0f));
            const auto report = meters.report();
            const auto& bands = report["change"]["bands_delta_db"];
            ASSERT_TRUE (bands.isArray());
            ASSERT_EQ (bands.size(), 31);
            for (int j = 0; j < 31; ++j)
            {
                ASSERT_FALSE (bands[j].isVoid()) << "band " << j;
                EXPECT_NEAR ((double) bands[j], 0.0, 0.05) << "band " << j;
            }
            EXPECT_NEAR ((double) report["change"]["level_change_db"]["median"], 0.0, 1.0e-6);
            // Only without a delay do both sides get identical samples at the same moment, so here
            // the figures must be equal exactly, not just close.
            if (row.latency == 0)
            {
                // The two sides' own windows hold the same frames too.
                EXPECT_EQ (oneLine (report["output"]["bands_db"]), oneLine (report["input"]["bands_db"]));
                EXPECT_EQ ((double) report["output"]["centroid_hz"], (double) report["input"]["centroid_hz"]);
            }
        }
}

TEST (MeasureReportTest, QuietInputHasNoBandChange)
{
    Meters meters;
    meters.prepare (rate, 2, 3, true);
    // An amplitude of 0.0001 is -80 dB: well below the -70 checked here, yet not digital silence.
    test::feed (meters, test::pinkNoise (2, 4.0, rate, 0.0001));
    const auto report = meters.report();
    EXPECT_LT ((double) report["input"]["lufs_s"], -70.0);
    EXPECT_TRUE (report["change"]["bands_delta_db"].isVoid());
}

TEST (MeasureReportTest, ReportOfMetersSwitchedOffReadsTheReleasedAnalysers)
{
    Meters meters;
    meters.prepare (rate, 2, 3, true);
    test::feed (meters, test::sine (2, 2.0, rate, 1000.0, 0.5));
    // The tone was metered for 2 s, so the empty readings below show that switching off discards
    // what was measured rather than freezing it.
    meters.setActive (false);
    const auto report = meters.report();
    EXPECT_EQ ((double) report["since_reset_s"], 0.0);
    EXPECT_EQ ((double) report["window_s"], 0.0);
    EXPECT_EQ ((double) report["input"]["lufs_m"], -120.0);
    EXPECT_EQ ((double) report["input"]["rms_db"], -120.0);
    // Index 17 is the 1000 Hz band, the one the tone had filled.
    EXPECT_EQ ((double) report["input"]["bands_db"][17], -120.0);
}
} // namespace
} // namespace morlex
