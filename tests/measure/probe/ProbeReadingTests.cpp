/*
 * Measures plug-ins whose effect on sound can be worked out beforehand and compares the probe's
 * figures with those results. measureProbe() renders the probe signals through an instance and
 * returns one reading; probeParameter() does so at a list of knob positions and obeys a cancel
 * flag or a time budget. Further tests cover reported latency, silence and stopping, and the last
 * two call the analysis steps and the comparison of readings without a plug-in. Knobs are set in
 * normalised form, so the rows convert from dB or milliseconds.
 */
#include "fixtures/PassThroughProcessor.h"
#include "measure/capture/OfflinePlayHead.h"
#include "measure/probe/ProbeReading.h"
#include "measure/probe/ProbeRender.h"
#include "support/HostedPlugins.h"
#include "support/PreparedPlugin.h"

#include "FixturePaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <optional>

namespace morlex
{
namespace
{
constexpr double rate = 48000.0;
constexpr double twoPi = juce::MathConstants<double>::twoPi;

// The first parameter with the name is set. An unknown name records a failure but does not end the
// test, which goes on with the instance unchanged.
void setNamed (juce::AudioProcessor& instance, const juce::String& name, float normalised)
{
    for (auto* p : instance.getParameters())
        if (p->getName (64) == name)
        {
            p->setValueNotifyingHost (normalised);
            return;
        }
    ADD_FAILURE() << "no parameter " << name;
}

/** Band change of a one-pole low pass at 1 kHz for pink noise: its power gain weighted by 1/f. */
double onePoleBandDb (double low, double high)
{
    const double a = 1.0 - std::exp (-twoPi * 1000.0 / rate);
    double weighted = 0.0, plain = 0.0;
    for (double f = low; f < high; f *= 1.001)
    {
        const double w = twoPi * f / rate;
        // Squared gain of the filter y += a (x - y), with a about 0.123 here. At w = 0 the
        // denominator is (1 - (1 - a))^2 = a^2, so the gain starts at 1.
        const double power = a * a / (1.0 - 2.0 * (1.0 - a) * std::cos (w) + (1.0 - a) * (1.0 - a));
        weighted += power; // equal steps on a log scale weight every frequency by 1/f
        plain += 1.0;
    }
    return 10.0 * std::log10 (weighted / plain);
}

/** Distortion of tanh (k x) / k on the probe's sine, from its exact harmonics. */
double tanhThdPct (double k)
{
    // 10^-0.6 is about 0.251, or -12 dB. It has to equal the amplitude of the probe's sine,
    // because the distortion of tanh depends on the level that goes in.
    const double amplitude = std::pow (10.0f, -0.6f);
    std::complex<double> harmonics[6] {};
    constexpr int steps = 4096;
    // Even steps over one whole period keep the harmonics apart, so each sum picks out one of
    // them. The index is the harmonic's number and entry 0 stays unused. The sums are not divided
    // by the step count, as that factor cancels in the ratio.
    for (int i = 0; i < steps; ++i)
    {
        const double phase = twoPi * i / steps;
        const double y = std::tanh (k * amplitude * std::sin (phase)) / k;
        for (int h = 1; h <= 5; ++h)
            harmonics[h] += y * std::polar (1.0, -h * phase);
    }
    double sum = 0.0;
    // std::norm gives the squared magnitude, so the root is taken once, after adding up.
    for (int h = 2; h <= 5; ++h)
        sum += std::norm (harmonics[h]);
    return 100.0 * std::sqrt (sum) / std::abs (harmonics[1]);
}

// An empty optional leaves its figure unchecked, while 0.0 asks for zero. The rows fill these
// fields by position, so a change of order here changes what they mean.
struct Expectation
{
    std::optional<double> level, onset, tail, thd, width, dynamics;
    std::function<void (const ProbeReading&)> more;
};
} // namespace

TEST (ProbeReadingTest, FixturesWhoseEffectIsKnownReadAsTheyShould)
{
    // Eight edges bound seven bands: tone_db[k] covers bandEdges[k] to bandEdges[k + 1].
    const double bandEdges[] = { 20, 80, 250, 800, 2500, 6000, 12000, 24000 };
    const ProbeSettings settings;

    struct Row
    {
        const char* what;
        const char* parameter; // of the effects fixture, or null for none
        float value;
        Expectation expect;
    };
    // Gain spans 84 dB from -60, so 66 / 84 is +6 dB; Delay spans 50 ms, so 10 / 50 is 10 ms. A
    // side at half the mid adds 0.25 to a power of 1, which lifts the level by 10 log10 (1.25) =
    // 0.97 dB and gives a width of 20 log10 (0.5) = -6.02 dB. Halving the quiet blocks widens the
    // step from quiet to loud by 6.02 dB. A width of -99 is what a signal without a side part
    // reads.
    const Row rows[] = {
        { "passes audio unchanged", nullptr, 0.0f,
          { 0.0, 0.0, 0.0, 0.0, -99.0, 0.0, [] (const ProbeReading& r) {
               for (const float t : r.tone_db)
                   EXPECT_NEAR (t, 0.0, 0.01);
               EXPECT_FALSE (r.tail_open);
               EXPECT_EQ (r.echo_ms, 0.0f);
               EXPECT_FALSE (r.thd_dynamics);
           } } },
        { "a gain of +6 dB", "Gain", 66.0f / 84.0f,
          { 6.0, 0.0, 0.0, 0.0, -99.0, 0.0, [] (const ProbeReading& r) {
               for (const float t : r.tone_db)
                   EXPECT_NEAR (t, 0.0, 0.01); // tone is read against the level change
           } } },
        { "10 ms of delay it does not report", "Delay", 10.0f / 50.0f,
          { 0.0, 10.0, 0.0, 0.0, -99.0, 0.0, {} } },
        { "a one-pole low pass at 1 kHz", "Lowpass", 1.0f,
          { {}, {}, 0.0, {}, -99.0, {}, [&] (const ProbeReading& r) {
               // tone_db is relative to the level change, so level_db is added back to get the
               // absolute gain that onePoleBandDb() returns.
               for (size_t k = 0; k < 7; ++k)
               {
                   SCOPED_TRACE (k);
                   // Window leakage from the loud low bands lifts the top band a little.
                   EXPECT_NEAR (r.tone_db[k] + r.level_db, onePoleBandDb (bandEdges[k], bandEdges[k + 1]), k == 6 ? 1.5 : 0.5);
               }
               EXPECT_LT (r.tone_db[6], r.tone_db[0] - 15.0f);
           } } },
        { "a tanh saturation of drive 10", "Drive", 1.0f,
          { {}, 0.0, 0.0, tanhThdPct (10.0), -99.0, {}, [] (const ProbeReading& r) {
               EXPECT_LT (r.dynamics_db, -6.0f); // loud bursts are squashed, quiet ones hardly
               EXPECT_LT (r.level_db, 0.0f);
           } } },
        { "side at half the mid", "Width", 0.5f,
          { 10.0 * std::log10 (1.25), 0.0, 0.0, 0.0, 20.0 * std::log10 (0.5), 0.0, {} } },
        { "quiet blocks halved", "Expand", 1.0f,
          { {}, 0.0, 0.0, 0.0, -99.0, 20.0 * std::log10 (2.0), {} } },
        { "a ring of 0.5 s", "Ring", 0.25f,
          { {}, 0.0, 0.5, 0.0, -99.0, 0.0, [] (const ProbeReading& r) {
               EXPECT_TRUE (r.thd_dynamics); // the tail would smear distortion and dynamics
               EXPECT_FALSE (r.tail_open);
           } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // A new instance for each row keeps the settings and the ringing of the row before out of
        // the reading.
        auto instance = test::preparedPlugin (fixtures::kFxEffects);
        ASSERT_NE (instance, nullptr);
        if (row.parameter != nullptr)
            setNamed (*instance, row.parameter, row.value);

        juce::String error;
        const auto r = measureProbe (*instance, settings, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        const auto& e = row.expect;
        if (e.level)
        {
            EXPECT_NEAR (r.level_db, *e.level, 0.05);
        }
        if (e.onset)
        {
            EXPECT_NEAR (r.onset_ms, *e.onset, 0.05);
        }
        if (e.tail)
        {
            // An expected tail of 0 has no tolerance, so the reading must be exactly 0.
            EXPECT_NEAR (r.tail_s, *e.tail, *e.tail > 0.0 ? 0.05 : 0.0);
        }
        if (e.thd)
        {
            EXPECT_NEAR (r.thd_pct, *e.thd, *e.thd > 0.0 ? *e.thd * 0.1 : 0.01);
        }
        if (e.width)
        {
            EXPECT_NEAR (r.width_db, *e.width, 0.05);
        }
        if (e.dynamics)
        {
            EXPECT_NEAR (r.dynamics_db, *e.dynamics, 0.05);
        }
        if (e.more)
            e.more (r);
        // measureProbe() is given no knob position, so norm and text stay at their defaults;
        // probeParameter() is what records norm.
        EXPECT_EQ (r.norm, 0.0f);
        EXPECT_TRUE (r.text.isEmpty());
    }
}

TEST (ProbeReadingTest, ALatencyThePluginReportsIsNoOnset)
{
    auto instance = test::preparedPlugin (fixtures::kFxLatency);
    ASSERT_NE (instance, nullptr);
    ASSERT_EQ (instance->getLatencySamples(), 100);
    juce::String error;
    const auto r = measureProbe (*instance, ProbeSettings {}, error);
    // The 100 samples would be about 2.1 ms at 48 kHz; a reading of 0 shows that reported latency
    // is taken off first.
    EXPECT_EQ (r.onset_ms, 0.0f);
    EXPECT_NEAR (r.level_db, 0.0, 0.05);
}

TEST (ProbeReadingTest, SilenceReadsAtTheFloorOfEveryFigure)
{
    auto instance = test::preparedPlugin (fixtures::kFxEffects);
    ASSERT_NE (instance, nullptr);
    setNamed (*instance, "Gain", 0.0f); // -60 dB on this scale is silence

    juce::String error;
    const auto r = measureProbe (*instance, ProbeSettings {}, error);
    const auto reference = ProbeSignals::Cache::lookup (rate, 4.0)->referenceMeanSquare;
    EXPECT_NEAR (r.level_db, -120.0 - probeDb (reference), 1e-3);
    // level_db is the change against the test signal, whose own level is about -18 dB, so the
    // floor gives -120 + 18 = -102.
    EXPECT_NEAR (r.level_db, -102.0, 0.01);
    for (const float t : r.tone_db)
        EXPECT_EQ (t, 0.0f);
    EXPECT_EQ (r.onset_ms, 0.0f);
    EXPECT_EQ (r.echo_ms, 0.0f);
    EXPECT_EQ (r.tail_s, 0.0f);
    EXPECT_EQ (r.width_db, -99.0f);
    EXPECT_EQ (r.thd_pct, 0.0f);
    // Both burst groups read -120: no step at all, against the bursts' own.
    const auto step = ProbeSignals::Cache::lookup (rate, 4.0)->referenceBurstStepDb;
    EXPECT_NEAR (step, 24.0, 1.0);
    EXPECT_NEAR (r.dynamics_db, -step, 1e-4);
}

TEST (ProbeReadingTest, APassThroughAndAGainReadTrueAtEveryRate)
{
    struct Row
    {
        const char* what;
        float gainNorm; // the effects fixture's Gain, -60..24 dB
        double level;
    };
    const Row rows[] = {
        { "passes audio unchanged", 60.0f / 84.0f, 0.0 },
        { "a gain of +6 dB", 66.0f / 84.0f, 6.0 },
    };
    for (const double sampleRate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 })
    {
        ProbeSettings settings;
        settings.sampleRate = sampleRate;
        auto instance = test::createPlugin (fixtures::kFxEffects, sampleRate, settings.blockSize);
        ASSERT_NE (instance, nullptr);
        instance->prepareToPlay (sampleRate, settings.blockSize);
        // Both rows use the same instance, so Gain has to be set even for the row that wants 0 dB,
        // which is 60 / 84 on this scale.
        for (const auto& row : rows)
        {
            SCOPED_TRACE (juce::String (row.what) + " at " + juce::String (sampleRate) + " Hz");
            setNamed (*instance, "Gain", row.gainNorm);
            juce::String error;
            const auto r = measureProbe (*instance, settings, error);
            ASSERT_TRUE (error.isEmpty()) << error;
            EXPECT_NEAR (r.level_db, row.level, 0.05);
            for (size_t k = 0; k < r.tone_db.size(); ++k)
                EXPECT_NEAR (r.tone_db[k], 0.0, 0.1) << probeBandNames()[k];
            EXPECT_NEAR (r.dynamics_db, 0.0, 0.1);
            EXPECT_EQ (r.tail_s, 0.0f);
            EXPECT_FALSE (r.tail_open);
            EXPECT_EQ (r.onset_ms, 0.0f);
            EXPECT_EQ (r.echo_ms, 0.0f);
            EXPECT_NEAR (r.thd_pct, 0.0, 0.01);
            EXPECT_EQ (r.width_db, -99.0f);
            EXPECT_FALSE (r.thd_dynamics);
        }
    }
}

TEST (ProbeReadingTest, APluginReportingMoreLatencyThanAProbeWaitsForIsNotMeasured)
{
    // Counts its blocks and leaves the buffer alone, so a count of 0 proves that nothing was
    // rendered.
    struct Latent final : fixtures::PassThroughProcessor
    {
        Latent() : PassThroughProcessor ("Latent") {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { ++blocks; }
        int blocks = 0;
    };
    struct Row
    {
        int latency;
        bool measured;
    };
    // The limit itself is still measured, and one sample more is refused. Adding to the largest
    // int would overflow, so the limit has to be checked before such a sum.
    const Row rows[] = {
        { (int) (probeLatencyLimitSeconds * rate), true },
        { (int) (probeLatencyLimitSeconds * rate) + 1, false },
        { std::numeric_limits<int>::max(), false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.latency);
        Latent instance;
        instance.setLatencySamples (row.latency);
        juce::String error;
        const std::vector<float> click (4800, 0.0f);
        OfflinePlayHead head;
        renderProbeSignal (instance, click, ProbeSettings {}, head, -1, error);
        if (row.measured)
        {
            EXPECT_TRUE (error.isEmpty()) << error;
            EXPECT_GT (instance.blocks, 0);
            continue;
        }
        EXPECT_EQ (instance.blocks, 0) << "nothing is rendered";
        EXPECT_TRUE (error.contains (juce::String (row.latency) + " samples")) << error;
        EXPECT_TRUE (error.endsWith ("so it cannot be measured")) << error;

        // A whole reading stops at its first render, the impulse's.
        error.clear();
        measureProbe (instance, ProbeSettings {}, error);
        EXPECT_TRUE (error.endsWith ("so it cannot be measured")) << error;
        EXPECT_EQ (instance.blocks, 0);
    }
}

TEST (ProbeReadingTest, ParameterPositionsRecordWhatThePluginTook)
{
    auto instance = test::preparedPlugin (fixtures::kFxEffects);
    ASSERT_NE (instance, nullptr);
    int delay = -1;
    for (auto* p : instance->getParameters())
        if (p->getName (16) == "Delay")
            delay = p->getParameterIndex();
    ASSERT_GE (delay, 0);

    // The flag is a request to stop: false lets the readings go on, and true, as in cancelled
    // below, yields an empty list.
    const std::atomic<bool> running { false };
    juce::String error;
    // Values outside 0..1 are clamped.
    const auto readings = probeParameter (*instance, delay, { 0.4f, 1.5f }, ProbeSettings {}, running, error);
    ASSERT_EQ (readings.size(), 2u);
    EXPECT_FLOAT_EQ (readings[0].norm, 0.4f);
    // The knob spans 50 ms, so 0.4 gives 20 ms, and 1.5 is clamped to 1.0 and gives 50 ms.
    EXPECT_NEAR (readings[0].onset_ms, 20.0, 0.05);
    EXPECT_FLOAT_EQ (readings[1].norm, 1.0f);
    EXPECT_NEAR (readings[1].onset_ms, 50.0, 0.05);

    EXPECT_TRUE (probeParameter (*instance, 99, { 0.0f }, ProbeSettings {}, running, error).empty());
    const std::atomic<bool> cancelled { true };
    EXPECT_TRUE (probeParameter (*instance, delay, { 0.0f, 1.0f }, ProbeSettings {}, cancelled, error).empty());
}

TEST (ProbeReadingTest, ReadingsStopWithinABlockOfTheirBudgetAndKeepWhatWasRead)
{
    auto instance = test::preparedPlugin (fixtures::kFxEffects);
    ASSERT_NE (instance, nullptr);
    const std::atomic<bool> running { false };
    juce::String error;

    // A counter read once per block: how many blocks one reading renders.
    std::uint32_t blocks = 0;
    // Multiplying by 0 makes this clock stand still, so the budget of 1 is not used up while
    // blocks counts how often the clock is read.
    measureProbe (*instance, ProbeSettings {}, error, ProbeStop (&running, [&] { return blocks++ * 0u; }, 0, 1));
    ASSERT_TRUE (error.isEmpty()) << error;
    ASSERT_GT (blocks, 10u);

    // A budget that ends half-way into the second reading: the first stands, and no error is
    // made of it; the counter is read once past the budget and never again.
    std::uint32_t now = 0;
    // If one reading takes 100 blocks, the budget is 150 and runs out half-way through the second.
    const auto budget = blocks + blocks / 2;
    const ProbeStop stop (&running, [&] { return now++; }, 0, budget);
    int delay = -1;
    for (auto* p : instance->getParameters())
        if (p->getName (16) == "Delay")
            delay = p->getParameterIndex();
    const auto readings = probeParameter (*instance, delay, { 0.0f, 0.5f, 1.0f }, ProbeSettings {}, stop, error);
    EXPECT_EQ (readings.size(), 1u);
    EXPECT_TRUE (error.isEmpty()) << error;
    EXPECT_EQ (stop.reason(), ProbeStop::Reason::outOfTime);
    // The last value the clock returned is budget + 1, the first one past the budget; counting
    // from 0, a budget of 150 takes 152 reads.
    EXPECT_EQ (now, budget + 2);

    // A reading asked for past its budget renders nothing and says why.
    measureProbe (*instance, ProbeSettings {}, error, stop);
    // The stop remembers that time ran out, so this call ends without another look at the clock.
    EXPECT_EQ (error, "out of time");
    EXPECT_EQ (now, budget + 2);
}

TEST (ProbeReadingTest, SilenceThatComesAndGoesIsToldFromSilenceASettingMakes)
{
    auto instance = test::preparedPlugin (fixtures::kFxEffects);
    ASSERT_NE (instance, nullptr);
    int gain = -1, demo = -1;
    for (auto* p : instance->getParameters())
    {
        if (p->getName (16) == "Gain")
            gain = p->getParameterIndex();
        if (p->getName (16) == "Demo")
            demo = p->getParameterIndex();
    }
    const std::atomic<bool> running { false };
    juce::String error;

    // The knob's minimum is silent every time it is measured: that is what the knob does.
    const auto knob = probeParameter (*instance, gain, { 0.0f, 60.0f / 84.0f }, ProbeSettings {}, running, error);
    ASSERT_EQ (knob.size(), 2u);
    // Full silence is expected here, and the flag stays false because measuring again finds the
    // same silence.
    EXPECT_LT (knob[0].level_db, -90.0f);
    EXPECT_FALSE (knob[0].silenceCameAndWent);
    EXPECT_FALSE (knob[1].silenceCameAndWent);

    // A plug-in that falls silent by itself is heard again when measured once more.
    const auto demoReadings = probeParameter (*instance, demo, { 1.0f, 1.0f, 1.0f }, ProbeSettings {}, running, error);
    // The knob stays at one position for the three readings, so a difference between them comes
    // from the plug-in itself.
    ASSERT_EQ (demoReadings.size(), 3u);
    bool cameAndWent = false;
    for (const auto& r : demoReadings)
    {
        EXPECT_GT (r.level_db, -90.0f); // the kept reading is the one that sounded
        // Which reading meets the silence depends on the plug-in's own timing, so one flag among
        // the three is enough.
        cameAndWent = cameAndWent || r.silenceCameAndWent;
    }
    EXPECT_TRUE (cameAndWent);
}

TEST (ProbeReadingTest, AnalysisPartsOnMadeSignals)
{
    // An impulse at 0 and an echo at -20 dB after 30 ms of silence.
    juce::AudioBuffer<float> echo (2, 9600);
    echo.clear();
    for (int ch = 0; ch < 2; ++ch)
    {
        echo.setSample (ch, 0, 1.0f);
        // Sample 1440 at 48 kHz is 30 ms, and 0.1 is -20 dB against the direct sound of 1.0. The
        // later value of 0.02 is -34 dB.
        echo.setSample (ch, 1440, 0.1f);
    }
    EXPECT_NEAR (ProbeAnalysis::findEcho (echo, rate, 0.0), 30.0, 0.01);
    echo.setSample (0, 1440, 0.02f); // below -30 dB of the direct sound: no echo
    echo.setSample (1, 1440, 0.02f);
    EXPECT_EQ (ProbeAnalysis::findEcho (echo, rate, 0.0), 0.0f);

    // Below 16384 Hz the sine is too short to read.
    juce::AudioBuffer<float> shortSine (2, 16000);
    shortSine.clear();
    EXPECT_EQ (ProbeAnalysis::measureThd (shortSine, 16000.0), 0.0f);

    // A tail still ringing at -40 dB when the buffer ends is open.
    juce::AudioBuffer<float> ringing (2, 48000);
    // Flipping the sign at each sample holds the level at 0.01, or -40 dB, up to the last sample
    // and leaves no offset.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 48000; ++i)
            ringing.setSample (ch, i, 0.01f * (i % 2 == 0 ? 1.0f : -1.0f));
    const auto open = ProbeAnalysis::measureTail (ringing, 0, 0.0158, rate);
    EXPECT_TRUE (open.open);
    EXPECT_GT (open.seconds, 0.0f);
}

TEST (ProbeReadingTest, ReadingsDifferOnlyBeyondTheirMargins)
{
    ProbeReading a, b;
    EXPECT_FALSE (a.differsFrom (b));
    // 0.3 dB still counts as equal; the margin has to be exceeded, not just reached.
    b.level_db = 0.3f;
    EXPECT_FALSE (a.differsFrom (b));
    b.level_db = 0.31f;
    EXPECT_TRUE (a.differsFrom (b));
    // Copying a over b removes the earlier difference, so the next figure is tested alone.
    b = a;
    a.tail_s = 1.0f;
    b.tail_s = 1.29f; // 0.2 x 1.29 + 0.1 = 0.358
    EXPECT_FALSE (a.differsFrom (b));
    // The margin grows with the longer tail: 0.2 x 1.5 + 0.1 = 0.4, and the two are now 0.5 s
    // apart.
    b.tail_s = 1.5f;
    EXPECT_TRUE (a.differsFrom (b));
    b = a;
    // One band that moves by 0.51 dB is enough, though the other six agree.
    b.tone_db[3] = 0.51f;
    EXPECT_TRUE (a.differsFrom (b));
}
} // namespace morlex
