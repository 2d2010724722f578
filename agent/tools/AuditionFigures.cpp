// The audition's comparison of a preset's render with the chain as it is: level, tone per
// region at equal loudness, crest, width and the render's true peak.
#include "agent/tools/AuditionFigures.h"

#include "platform/ReportNumbers.h"

#include <array>
#include <cmath>

namespace morlex
{
namespace
{
// A band belongs to the region when its centre is at or above from and under below, so a centre of
// exactly 80 Hz counts as low, not sub.
struct ToneRegion
{
    const char* name;
    double from;
    double below;
};

// Each region begins where the one before it ends, which leaves no gap and no overlap; the last
// bound is high enough to act as open.
constexpr std::array<ToneRegion, 7> toneRegions { {
    { "sub", 0.0, 80.0 },
    { "low", 80.0, 250.0 },
    { "low_mid", 250.0, 800.0 },
    { "mid", 800.0, 2500.0 },
    { "presence", 2500.0, 6000.0 },
    { "brilliance", 6000.0, 12000.0 },
    { "air", 12000.0, 1.0e9 },
} };

/** A number of the report's output side; a missing one counts as 0. */
double outputNumber (const juce::var& report, const char* name)
{
    const auto& value = report.getProperty ("output", {}).getProperty (name, {});
    return value.isInt() || value.isInt64() || value.isDouble() ? (double) value : 0.0;
}

/** Each region's level in dB from the side's bands (power sum), -120 for a region without bands. */
std::array<double, toneRegions.size()> toneRegionLevels (const juce::var& side, const juce::var& centres)
{
    std::array<double, toneRegions.size()> power {};
    std::array<bool, toneRegions.size()> any {};
    const auto* bands = side.getProperty ("bands_db", {}).getArray();
    const auto* hz = centres.getArray();
    if (bands != nullptr && hz != nullptr)
    {
        // Bands and centres are paired by position, and what the longer list has beyond the
        // shorter is ignored.
        const auto count = juce::jmin (bands->size(), hz->size());
        for (int i = 0; i < count; ++i)
        {
            const auto centre = (double) hz->getReference (i);
            for (size_t r = 0; r < toneRegions.size(); ++r)
                if (centre >= toneRegions[r].from && centre < toneRegions[r].below)
                {
                    // Decibels can't be added directly, so each band is turned into power first:
                    // two bands at -20 dB give 0.01 + 0.01 = 0.02, which is about -17 dB.
                    power[r] += std::pow (10.0, (double) bands->getReference (i) / 10.0);
                    any[r] = true;
                    break;
                }
        }
    }
    std::array<double, toneRegions.size()> levels {};
    for (size_t r = 0; r < toneRegions.size(); ++r)
        levels[r] = any[r] ? 10.0 * std::log10 (power[r]) : -120.0;
    return levels;
}
} // namespace

// Takes the change in loudness out of each tone figure, so that a preset that is merely louder
// doesn't look brighter or fuller. From -17 to -14 LUFS is a level change of 3; a region that rose
// from -25 to -20 dB then shows 5 - 3 = 2.
juce::var auditionFigures (const juce::var& preset, const juce::var& base)
{
    const auto levelChange = outputNumber (preset, "lufs_i") - outputNumber (base, "lufs_i");
    const auto presetCentres = preset.getProperty ("band_centers_hz", {});
    // One list of centres serves both renders, so their bands fall into the same regions.
    const auto& centres = presetCentres.isArray() ? presetCentres : base.getProperty ("band_centers_hz", {});
    const auto presetTone = toneRegionLevels (preset.getProperty ("output", {}), centres);
    const auto baseTone = toneRegionLevels (base.getProperty ("output", {}), centres);

    auto* tone = new juce::DynamicObject();
    for (size_t r = 0; r < toneRegions.size(); ++r)
        tone->setProperty (toneRegions[r].name, roundTo1 (presetTone[r] - baseTone[r] - levelChange));

    auto* figures = new juce::DynamicObject();
    figures->setProperty ("level_db", roundTo1 (levelChange));
    figures->setProperty ("tone_db", juce::var (tone));
    figures->setProperty ("crest_db", roundTo1 (outputNumber (preset, "crest_db") - outputNumber (base, "crest_db")));
    figures->setProperty ("width_db", roundTo1 (outputNumber (preset, "width_db") - outputNumber (base, "width_db")));
    // The preset's own peak, not a difference like the other figures.
    figures->setProperty ("true_peak_dbtp", roundTo1 (outputNumber (preset, "true_peak_dbtp")));
    return juce::var (figures);
}
} // namespace morlex
