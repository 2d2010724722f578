/*
 * Checks the arithmetic that turns two measure reports, a preset's and the chain's as it is, into
 * the figures of an audition. The reports are built by hand, so no audio is rendered and the
 * expected numbers can be worked out on paper. Level, crest and width are differences from the
 * base, a tone region is its own change less the level change, and true peak is the preset's own
 * reading.
 */
#include "agent/tools/AuditionFigures.h"
#include "platform/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morlex
{
namespace
{
/** A measure report with band centres and an output side, as the meters write them. */
juce::var report (const juce::Array<juce::var>& centres, const juce::Array<juce::var>& bands, double lufs, double crest,
                  double width, double truePeak)
{
    // The var made from this pointer below takes a share in the reference-counted object, so
    // nothing here deletes it.
    auto* output = new juce::DynamicObject();
    output->setProperty ("lufs_i", lufs);
    output->setProperty ("crest_db", crest);
    output->setProperty ("width_db", width);
    output->setProperty ("true_peak_dbtp", truePeak);
    output->setProperty ("bands_db", bands);
    auto* object = new juce::DynamicObject();
    object->setProperty ("band_centers_hz", centres);
    object->setProperty ("output", juce::var (output));
    return juce::var (object);
}

juce::Array<juce::var> shifted (const juce::Array<juce::var>& bands, double dB)
{
    juce::Array<juce::var> out;
    for (const auto& b : bands)
        out.add ((double) b + dB);
    return out;
}
} // namespace

TEST (AuditionFigures, LevelToneCrestWidthAndPeakOfAPresetAgainstTheChainAsItIs)
{
    // Two bands in "low", one in "mid", two in "air"; none in the other regions.
    const juce::Array<juce::var> centres { 100.0, 200.0, 1000.0, 12000.0, 16000.0 };
    const juce::Array<juce::var> bands { -20.0, -23.0, -18.0, -40.0, -45.0 };
    const auto base = report (centres, bands, -14.0, 12.0, -6.0, -1.0);

    struct Case
    {
        const char* name;
        juce::var preset;
        const char* figures;
    };
    // In the first case level is -11 - -14 = 3; low rises by 3 as well and reads 3 - 3 = 0, while
    // sub has no band, counts as 0 and reads 0 - 3 = -3. In the last, both air bands rise by 6 at
    // equal level, so air reads 6, and a peak of -0.26 is rounded to -0.3.
    const Case cases[] = {
        { "3 dB louder everywhere", report (centres, shifted (bands, 3.0), -11.0, 12.0, -6.0, 2.0),
          R"({"level_db":3.0,"tone_db":{"sub":-3.0,"low":0.0,"low_mid":-3.0,"mid":0.0,"presence":-3.0,"brilliance":-3.0,"air":0.0},"crest_db":0.0,"width_db":0.0,"true_peak_dbtp":2.0})" },
        { "the same sound", base,
          R"({"level_db":0.0,"tone_db":{"sub":0.0,"low":0.0,"low_mid":0.0,"mid":0.0,"presence":0.0,"brilliance":0.0,"air":0.0},"crest_db":0.0,"width_db":0.0,"true_peak_dbtp":-1.0})" },
        { "brighter at the same loudness, more compressed, wider",
          report (centres, { -20.0, -23.0, -18.0, -34.0, -39.0 }, -14.0, 9.5, -3.0, -0.26),
          R"({"level_db":0.0,"tone_db":{"sub":0.0,"low":0.0,"low_mid":0.0,"mid":0.0,"presence":0.0,"brilliance":0.0,"air":6.0},"crest_db":-2.5,"width_db":3.0,"true_peak_dbtp":-0.3})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Comparing text covers the order of the members as well as their values.
        EXPECT_EQ (toJsonText (auditionFigures (c.preset, base)), toJsonText (juce::JSON::parse (c.figures)));
    }
}

TEST (AuditionFigures, MissingNumbersCountAsZeroAndTheCentresComeFromEitherRender)
{
    const juce::Array<juce::var> centres { 50.0, 5000.0 };
    const auto base = report (centres, { -10.0, -30.0 }, -20.0, 10.0, 0.0, -3.0);

    // The preset's report lacks its centres and its output numbers: the base's centres are
    // used and every missing figure reads 0.
    auto* output = new juce::DynamicObject();
    output->setProperty ("bands_db", juce::Array<juce::var> { -10.0, -30.0 });
    auto* bare = new juce::DynamicObject();
    bare->setProperty ("output", juce::var (output));
    const auto figures = auditionFigures (juce::var (bare), base);
    // The missing loudness counts as 0, so level is 0 - -20 = 20. The bands are equal on both
    // sides, so sub and presence read 0 - 20 = -20, and crest is 0 - 10 = -10.
    EXPECT_DOUBLE_EQ ((double) figures["level_db"], 20.0);
    EXPECT_DOUBLE_EQ ((double) figures["tone_db"]["sub"], -20.0);
    EXPECT_DOUBLE_EQ ((double) figures["tone_db"]["presence"], -20.0);
    EXPECT_DOUBLE_EQ ((double) figures["tone_db"]["mid"], -20.0); // no band on either side
    EXPECT_DOUBLE_EQ ((double) figures["crest_db"], -10.0);
    EXPECT_DOUBLE_EQ ((double) figures["true_peak_dbtp"], 0.0);

    // Only positions present in both arrays count.
    const auto longer = report ({ 50.0, 5000.0, 20000.0 }, { -10.0, -30.0 }, -20.0, 10.0, 0.0, -3.0);
    // The third centre has no band level beside it in either report, so it adds nothing and air
    // reads 0 at equal loudness.
    EXPECT_DOUBLE_EQ ((double) auditionFigures (longer, base)["tone_db"]["air"], 0.0);
}
} // namespace morlex
