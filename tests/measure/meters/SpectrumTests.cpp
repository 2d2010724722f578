/*
 * Feeds signals whose power layout is known in advance through Meters::Spectrum and checks the
 * bands, centroid, noise floor and resonances it reads back. analyse() prepares a fresh meter,
 * pushes the signal in blocks and reads once at the end, so no state passes between its calls. The
 * other helpers make the signals: a mix, a peak-filtered signal and a sweep. The last two tests
 * need no audio and call the fine-band lookup and the loudness-corrected band difference directly.
 */
#include "measure/meters/Spectrum.h"
#include "MeterSignals.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;
using Spectrum = Meters::Spectrum;

// Samples after the last whole block are dropped: 3 s at 48 kHz are 144000 samples, or 281 blocks
// of 512 with 128 samples left unread.
Spectrum::Reading analyse (const juce::AudioBuffer<float>& signal, double windowSeconds = 3.0,
                           Spectrum::Keep keep = Spectrum::Keep::frames, double sampleRate = rate)
{
    Spectrum spectrum;
    spectrum.prepare (sampleRate, windowSeconds, 0, keep);
    juce::AudioBuffer<float> block (signal.getNumChannels(), 512);
    for (int at = 0; at + 512 <= signal.getNumSamples(); at += 512)
    {
        for (int ch = 0; ch < signal.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, signal, ch, at, 512);
        spectrum.process (block);
    }
    return spectrum.read (Spectrum::Resonances::find);
}

// Matches by exact float equality, so hz must be one of the listed centres; another value gives
// the size of the list, which is past the end as an index.
int bandOf (float hz)
{
    const auto& centres = Spectrum::bandCentres();
    return (int) (std::find (centres.begin(), centres.end(), hz) - centres.begin());
}

// Adds into its own copy of a, up to the shorter length; b needs at least as many channels as a.
juce::AudioBuffer<float> mixed (juce::AudioBuffer<float> a, const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        a.addFrom (ch, 0, b, ch, 0, juce::jmin (a.getNumSamples(), b.getNumSamples()));
    return a;
}

/** The signal through a peaking filter: a resonance of the given width and height. */
juce::AudioBuffer<float> resonant (juce::AudioBuffer<float> signal, double hz, double q, float gainDb)
{
    for (int ch = 0; ch < signal.getNumChannels(); ++ch)
    {
        // Each channel gets its own filter, because the filter remembers past samples and would
        // carry one channel into the next.
        juce::IIRFilter filter;
        filter.setCoefficients (juce::IIRCoefficients::makePeakFilter (rate, hz, q, juce::Decibels::decibelsToGain (gainDb)));
        filter.processSamples (signal.getWritePointer (ch), signal.getNumSamples());
    }
    return signal;
}

// Sine whose frequency rises by equal ratios in equal time. With k = ln (to / from) the phase is
// the integral of 2 pi from e^(k t / seconds), so at t = seconds the frequency is from e^k = to.
// The two ends must differ, or k is 0 and the phase divides by it.
juce::AudioBuffer<float> logSweep (double seconds, double from, double to, double amplitude)
{
    const auto n = (int) (seconds * rate);
    juce::AudioBuffer<float> buffer (2, n);
    const auto k = std::log (to / from);
    for (int i = 0; i < n; ++i)
    {
        const auto t = i / rate;
        const auto phase = juce::MathConstants<double>::twoPi * from * seconds / k * (std::exp (t / seconds * k) - 1.0);
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, i, (float) (amplitude * std::sin (phase)));
    }
    return buffer;
}

TEST (SpectrumTest, SineSitsInItsBandWithAllItsPower)
{
    // A sine of amplitude A has 1.5 A^2 of window-weighted power, wherever it falls between bins.
    const auto reading = analyse (test::sine (2, 3.0, rate, 1000.0, 0.5));
    const auto band = bandOf (1000.0f);
    // 1.5 x 0.5^2 = 0.375, which is -4.26 dB.
    EXPECT_NEAR (reading.bandsDb[(size_t) band], 10.0 * std::log10 (1.5 * 0.25), 0.2);
    for (int j = 0; j < Spectrum::thirdBands; ++j)
    {
        // The bands right beside the tone may take part of its skirt, so only those further off
        // must lie 30 dB down.
        if (std::abs (j - band) > 1)
        {
            EXPECT_LT (reading.bandsDb[(size_t) j], reading.bandsDb[(size_t) band] - 30.0) << "band " << j;
        }
    }
    EXPECT_NEAR (reading.centroidHz, 1000.0f, 15.0f);
    EXPECT_LT (reading.sibilanceRelDb, -40.0f);
    EXPECT_LT (reading.subRelDb, -40.0f);
}

TEST (SpectrumTest, SineBetweenTwoBandsCountsInBoth)
{
    // 1122 Hz is the edge between the 1000 and 1250 Hz bands.
    const auto reading = analyse (test::sine (2, 3.0, rate, 1122.0, 0.5));
    const auto lower = reading.bandsDb[(size_t) bandOf (1000.0f)], upper = reading.bandsDb[(size_t) bandOf (1250.0f)];
    EXPECT_NEAR (lower, upper, 3.0f);
    // The whole sine would read -4.26 dB, so an even split leaves about -7.3 dB in each band.
    EXPECT_GT (juce::jmin (lower, upper), -10.0f);
    EXPECT_LT (reading.bandsDb[(size_t) bandOf (800.0f)], lower - 30.0f);
    EXPECT_LT (reading.bandsDb[(size_t) bandOf (1600.0f)], upper - 30.0f);
}

TEST (SpectrumTest, ResonancesStandOutOfNoiseOnlyWhereThereIsOne)
{
    struct Row
    {
        const char* name;
        juce::AudioBuffer<float> signal;
        std::vector<float> expectedHz;
    };
    const Row rows[] = {
        { "pink noise", test::pinkNoise (2, 3.2, rate, 0.5), {} },
        { "white noise", test::whiteNoise (2, 3.2, rate, 0.3), {} },
        // A pure sine fills a single fine band and is too narrow to count as a resonance.
        { "sine in pink noise", mixed (test::pinkNoise (2, 3.2, rate, 0.5), test::sine (2, 3.2, rate, 2500.0, 0.05)), {} },
        { "resonance at 2500 Hz in pink noise",
          resonant (test::pinkNoise (2, 3.2, rate, 0.3), 2500.0, 6.0, 12.0f), { 2500.0f } },
        { "resonances at 400 and 5000 Hz in white noise",
          resonant (resonant (test::whiteNoise (2, 3.2, rate, 0.1), 400.0, 3.0, 15.0f), 5000.0, 6.0, 12.0f),
          { 400.0f, 5000.0f } },
        // A sweep passes through every band, so none stands out frame after frame.
        { "sweep", logSweep (3.2, 100.0, 10000.0, 0.3), {} },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto reading = analyse (row.signal);
        ASSERT_EQ (reading.prominence.size(), (size_t) Spectrum::fineBands);
        const auto& found = reading.resonances;
        // Equal counts rule out extra finds, so the search below only has to show that the
        // expected ones are there.
        ASSERT_EQ (found.size(), row.expectedHz.size());
        for (const auto hz : row.expectedHz)
        {
            const auto match = std::find_if (found.begin(), found.end(),
                                             [hz] (const auto& r) { return std::abs (r.hz / hz - 1.0f) < 0.03f; });
            ASSERT_NE (match, found.end()) << hz << " Hz";
            EXPECT_GT (match->aboveLocalDb, 4.0f);
            EXPECT_GT (match->steady, 0.1f);
            EXPECT_GT (Spectrum::fineBandValue (reading.prominence, hz), 4.0f);
        }
        for (size_t i = 1; i < reading.resonances.size(); ++i)
            EXPECT_GE (reading.resonances[i - 1].aboveLocalDb, reading.resonances[i].aboveLocalDb) << "largest first";
    }
}

TEST (SpectrumTest, BandsAndResonancesKeepTheirResolutionAtHighRates)
{
    // The frame grows with the rate, so a tone stays in its band and a resonance where it is;
    // at 96 and 192 kHz the bins are as wide as at 48 kHz, so the figures are those of 48 kHz.
    struct Row
    {
        double sampleRate;
        bool binsOf48k;
    };
    // The 48 kHz row must stay first, since it fills the values that later rows are compared with.
    // The 44.1 kHz row has bins of another width and is held to the absolute limits only.
    const Row rows[] = { { 48000.0, true }, { 44100.0, false }, { 96000.0, true }, { 192000.0, true } };
    float toneAt48k = 0.0f, nextAt48k = 0.0f, resonanceAt48k = 0.0f;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.sampleRate) + " Hz");
        const auto read = [&row] (const juce::AudioBuffer<float>& signal)
        { return analyse (signal, 3.0, Spectrum::Keep::frames, row.sampleRate); };

        // A 440 Hz tone reads all its power (1.5 A^2) in the 400 Hz band, clearly above the 500 Hz band.
        const auto tone = read (test::sine (2, 3.2, row.sampleRate, 440.0, 0.5));
        // 440 Hz lies just below the edge between the two bands, near sqrt (400 x 500) = 447 Hz,
        // so wider bins would push power into the upper band.
        const auto own = tone.bandsDb[(size_t) bandOf (400.0f)], next = tone.bandsDb[(size_t) bandOf (500.0f)];
        EXPECT_NEAR (own, 10.0 * std::log10 (1.5 * 0.25), 0.1);
        EXPECT_LT (next, own - 1.0f);

        // A resonance at 1 kHz in pink noise is found where it is.
        auto noise = test::pinkNoise (2, 3.2, row.sampleRate, 0.3);
        // The same filter as in resonant(), but with coefficients for the row's own rate: those
        // for 48 kHz would put the peak at 2000 Hz when run at 96 kHz.
        for (int ch = 0; ch < 2; ++ch)
        {
            juce::IIRFilter filter;
            filter.setCoefficients (juce::IIRCoefficients::makePeakFilter (row.sampleRate, 1000.0, 6.0,
                                                                            juce::Decibels::decibelsToGain (12.0f)));
            filter.processSamples (noise.getWritePointer (ch), noise.getNumSamples());
        }
        const auto resonances = read (noise).resonances;
        ASSERT_FALSE (resonances.empty());
        EXPECT_NEAR (resonances[0].hz / 1000.0f, 1.0f, 0.03f) << resonances[0].hz << " Hz";

        if (row.sampleRate == 48000.0)
        {
            toneAt48k = own;
            nextAt48k = next;
            resonanceAt48k = resonances[0].hz;
        }
        else if (row.binsOf48k)
        {
            EXPECT_NEAR (own, toneAt48k, 0.02f);
            EXPECT_NEAR (next, nextAt48k, 0.02f);
            // Other noise at another rate, on the same bins: within a few Hz.
            EXPECT_NEAR (resonances[0].hz, resonanceAt48k, 8.0f);
        }
    }
}

TEST (SpectrumTest, SweepSpreadsItsPowerEvenlyOverTheBandsItCrosses)
{
    const auto reading = analyse (logSweep (3.0, 100.0, 10000.0, 0.3));
    // Equal time per octave gives equal power per band, away from the sweep's ends.
    const auto reference = reading.bandsDb[(size_t) bandOf (1000.0f)];
    // (Below about 500 Hz a band takes whole bins beyond its edges and reads high.)
    for (auto hz : { 630.0f, 800.0f, 1250.0f, 1600.0f, 2500.0f, 3150.0f, 5000.0f })
        EXPECT_NEAR (reading.bandsDb[(size_t) bandOf (hz)], reference, 1.5f) << hz << " Hz";
    EXPECT_LT (reading.bandsDb[(size_t) bandOf (20000.0f)], reference - 30.0f);
}

TEST (SpectrumTest, SilenceAndNoFramesReadTheFloor)
{
    juce::AudioBuffer<float> silence (2, 48000 * 2);
    silence.clear();
    const auto quiet = analyse (silence);
    for (auto band : quiet.bandsDb)
        EXPECT_NEAR (band, -120.0f, 1.0e-3f);
    EXPECT_NEAR (quiet.noiseFloorDb, -120.0f, 1.0e-3f);
    EXPECT_EQ (quiet.sibilancePeakRelDb, -120.0f);
    // With frames of silence the list is full length and zero; without a frame it is empty, as
    // checked below.
    EXPECT_EQ (quiet.prominence, std::vector<float> ((size_t) Spectrum::fineBands, 0.0f));
    EXPECT_TRUE (quiet.resonances.empty());

    // Under 2048 samples no frame exists yet.
    const auto none = analyse (test::sine (2, 0.02, rate, 1000.0, 0.5));
    // 0.02 s are 960 samples, of which analyse() passes on the first 512.
    EXPECT_EQ (none.bandsDb[0], -120.0f);
    EXPECT_TRUE (none.prominence.empty());
}

TEST (SpectrumTest, NoiseFloorIsTheQuietTenthOfTheFrames)
{
    // 0.3 s of near silence in 3 s of noise: the floor follows the quiet part.
    const auto signal = test::joined ({ test::whiteNoise (2, 0.4, rate, 0.001), test::whiteNoise (2, 2.6, rate, 0.3) });
    const auto reading = analyse (signal);
    // Uniform noise of amplitude A has power A^2 / 3, so this is 1.5 x 0.09 / 3 = 0.045, or -13.5
    // dB. The quiet noise is 300 times smaller, about 50 dB down, which leaves 20 dB beyond the
    // gap asked for.
    const auto loudTotal = 10.0f * std::log10 (1.5f * 0.3f * 0.3f / 3.0f); // white noise power of amplitude 0.3
    EXPECT_LT (reading.noiseFloorDb, loudTotal - 30.0f);
}

TEST (SpectrumTest, RunningSumsReadWhatTheFramesOfTheWholeStretchRead)
{
    // These 5.4 s fit into the 6 s window, so no frame drops out of it and both ways of keeping
    // cover the same stretch.
    const auto signal = test::joined ({ test::whiteNoise (2, 0.4, rate, 0.001),
                                        resonant (test::pinkNoise (2, 5.0, rate, 0.3), 2500.0, 6.0, 12.0f) });
    const auto frames = analyse (signal, 6.0);
    const auto sums = analyse (signal, 6.0, Spectrum::Keep::sums);
    for (int j = 0; j < Spectrum::thirdBands; ++j)
        EXPECT_FLOAT_EQ (sums.bandsDb[(size_t) j], frames.bandsDb[(size_t) j]) << "band " << j;
    EXPECT_FLOAT_EQ (sums.centroidHz, frames.centroidHz);
    EXPECT_FLOAT_EQ (sums.sibilanceDb, frames.sibilanceDb);
    EXPECT_FLOAT_EQ (sums.subRelDb, frames.subRelDb);
    EXPECT_FLOAT_EQ (sums.noiseFloorDb, frames.noiseFloorDb);
    EXPECT_FALSE (frames.resonances.empty());
    EXPECT_TRUE (sums.resonances.empty()) << "sums hold no frame to find them in";

    Spectrum cleared;
    cleared.prepare (rate, 6.0, 0, Spectrum::Keep::sums);
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    block.setSample (0, 7, 1.0f);
    // 20 x 512 = 10240 samples, well over the 2048 a first frame needs, so there is something for
    // clearFrames() to drop.
    for (int i = 0; i < 20; ++i)
        cleared.process (block);
    cleared.clearFrames();
    EXPECT_EQ (cleared.read (Spectrum::Resonances::skip).bandsDb[0], -120.0f);
}

TEST (SpectrumTest, FineBandValueFindsTheNearestBand)
{
    std::vector<float> values ((size_t) Spectrum::fineBands);
    // Each band holds its own index, so the value returned names the band that was picked.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = (float) i;
    // The expected values show uneven spacing: the two octaves from 20 to 80 Hz span 12 bands, the
    // 3.6 octaves from 80 to 1000 Hz span 87. Zero and negative frequencies read 0.
    const struct
    {
        double hz;
        float expected;
    } rows[] = { { 80.0, 12.0f }, { 20.0, 0.0f }, { 20000.0, 198.0f }, { 1000.0, 99.0f }, { 0.0, 0.0f }, { -5.0, 0.0f } };
    for (const auto& row : rows)
        EXPECT_EQ (Spectrum::fineBandValue (values, row.hz), row.expected) << row.hz << " Hz";
    EXPECT_EQ (Spectrum::fineBandValue ({ 1.0f, 2.0f }, 1000.0), 0.0f) << "not a fine-band list";
}

TEST (SpectrumTest, BandsDeltaTakesTheLoudnessChangeOut)
{
    std::array<float, Spectrum::thirdBands> in {}, louder {}, quiet {};
    for (int j = 0; j < Spectrum::thirdBands; ++j)
    {
        in[(size_t) j] = -30.0f - (float) j;
        louder[(size_t) j] = in[(size_t) j] + 6.0f;
        quiet[(size_t) j] = -100.0f;
    }
    louder[5] += 3.0f; // and one band raised on top

    // Loudness rises from -20 to -14, and those 6 dB are taken off each band's change: 6 - 6 = 0,
    // and 9 - 6 = 3 in band 5.
    const auto delta = bandsDelta (in, -20.0, louder, -14.0);
    ASSERT_TRUE (delta.isArray());
    ASSERT_EQ (delta.size(), Spectrum::thirdBands);
    for (int j = 0; j < Spectrum::thirdBands; ++j)
        EXPECT_NEAR ((double) delta[j], j == 5 ? 3.0 : 0.0, 1.0e-6) << "band " << j;

    // A loudness that is too low or not a number voids the whole result, while bands that are too
    // quiet void just their own entries and the array stays.
    EXPECT_TRUE (bandsDelta (in, -75.0, louder, -14.0).isVoid()) << "quiet input";
    EXPECT_TRUE (bandsDelta (in, -20.0, louder, std::nan ("")).isVoid());
    const auto silentBands = bandsDelta (quiet, -20.0, quiet, -20.0);
    ASSERT_TRUE (silentBands.isArray());
    EXPECT_TRUE (silentBands[0].isVoid()) << "both bands below -80 dB";
}
} // namespace
} // namespace morlex
