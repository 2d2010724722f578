/*
 * Turns probe readings into JSON values for the report. One path writes a single reading in full;
 * the other compares the readings of one parameter and keeps a figure only when its spread over
 * the positions reaches that figure's threshold. The comparison goes through small accessor
 * functions, so the same helpers find the spread and then list the values. Thresholds are tested
 * on unrounded figures and rounding comes last, when a value is written.
 */
#include "measure/probe/ProbeReadingJson.h"

#include "platform/ReportNumbers.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace morlex
{
namespace
{
/** x to the step (0.1, 0.01, 0.001 or 1), as every report figure is rounded. */
double roundedTo (double x, double step) { return roundToStep (x, std::round (1.0 / step)); }

using Figure = std::function<double (const ProbeReading&)>;

// Largest minus smallest value of one figure. The readings must not be empty, because the first
// one seeds both ends; probeSummaryJson makes sure of that by returning early below two.
double spanOf (const std::vector<ProbeReading>& readings, const Figure& figure, double* largest = nullptr)
{
    double low = figure (readings.front()), high = low;
    for (const auto& reading : readings)
    {
        low = std::min (low, figure (reading));
        high = std::max (high, figure (reading));
    }
    if (largest != nullptr)
        *largest = high;
    return high - low;
}

juce::var valuesOf (const std::vector<ProbeReading>& readings, const Figure& figure, double step)
{
    juce::Array<juce::var> values;
    for (const auto& reading : readings)
        values.add (roundedTo (figure (reading), step));
    return values;
}
} // namespace

juce::var probeReadingJson (const ProbeReading& r)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("norm", roundedTo (r.norm, 0.001));
    object->setProperty ("text", r.text);
    object->setProperty ("level_db", roundedTo (r.level_db, 0.1));
    auto* tone = new juce::DynamicObject();
    for (size_t k = 0; k < r.tone_db.size(); ++k)
        tone->setProperty (probeBandNames()[k], roundedTo (r.tone_db[k], 0.1));
    object->setProperty ("tone_db", juce::var (tone));
    object->setProperty ("tail_s", roundedTo (r.tail_s, 0.01));
    // The two flags and the echo are written only when they apply, so a reader must take a missing
    // key as false or none.
    if (r.tail_open)
        object->setProperty ("tail_open", true);
    if (r.thd_dynamics)
        object->setProperty ("thd_dynamics", "not read: the tail smears them");
    object->setProperty ("onset_ms", roundedTo (r.onset_ms, 0.1));
    if (r.echo_ms > 0.0f)
        object->setProperty ("echo_ms", roundedTo (r.echo_ms, 1.0));
    object->setProperty ("thd_pct", roundedTo (r.thd_pct, 0.01));
    object->setProperty ("width_db", roundedTo (r.width_db, 0.1));
    object->setProperty ("dynamics_db", roundedTo (r.dynamics_db, 0.1));
    return juce::var (object);
}

juce::var probeSummaryJson (const std::vector<ProbeReading>& readings)
{
    auto* object = new juce::DynamicObject();
    // The var takes shared ownership of the object at once, so the early return hands back a valid
    // empty object and nothing leaks.
    const juce::var summary (object);
    if (readings.size() < 2)
        return summary;

    object->setProperty ("at", valuesOf (readings, [] (const ProbeReading& r) { return (double) r.norm; }, 0.001));

    const Figure level = [] (const ProbeReading& r) { return (double) r.level_db; };
    // Levels of -0.4, 0.3 and 0.7 dB span 1.1 and are listed, one per position in the order of
    // "at"; 0.1, 0.5 and 0.9 span 0.8 and are left out.
    if (spanOf (readings, level) >= 1.0)
        object->setProperty ("level_db", valuesOf (readings, level, 0.1));

    auto* tone = new juce::DynamicObject();
    // Owned by its own var before the loop, so the object is released when no band moves and it is
    // never attached.
    const juce::var toneVar (tone);
    for (size_t k = 0; k < (size_t) ProbeSignals::bandCount; ++k)
    {
        const Figure band = [k] (const ProbeReading& r) { return (double) r.tone_db[k]; };
        if (spanOf (readings, band) >= 1.0)
            tone->setProperty (probeBandNames()[k], valuesOf (readings, band, 0.1));
    }
    if (! tone->getProperties().isEmpty())
        object->setProperty ("tone_db", toneVar);

    const Figure tail = [] (const ProbeReading& r) { return (double) r.tail_s; };
    double longest = 0.0;
    const double tailSpan = spanOf (readings, tail, &longest);
    // The tail must move in proportion to its length: with a longest tail of 2 s the span has to
    // reach 0.4 s. When no tail reaches 0.1 s, the change is dropped whatever its ratio.
    if (longest >= 0.1 && tailSpan >= 0.2 * longest)
    {
        object->setProperty ("tail_s", valuesOf (readings, tail, 0.01));
        if (std::any_of (readings.begin(), readings.end(), [] (const ProbeReading& r) { return r.tail_open; }))
            object->setProperty ("tail_floor", "a value marks at least that long: still ringing when the reading ended");
    }

    const Figure onset = [] (const ProbeReading& r) { return (double) r.onset_ms; };
    if (spanOf (readings, onset) >= 5.0)
        object->setProperty ("onset_ms", valuesOf (readings, onset, 0.1));

    const Figure echo = [] (const ProbeReading& r) { return (double) r.echo_ms; };
    if (spanOf (readings, echo) >= 5.0)
        object->setProperty ("echo_ms", valuesOf (readings, echo, 1.0));

    const Figure thd = [] (const ProbeReading& r) { return (double) r.thd_pct; };
    if (spanOf (readings, thd) >= 1.0)
        object->setProperty ("thd_pct", valuesOf (readings, thd, 0.1));

    const Figure width = [] (const ProbeReading& r) { return (double) r.width_db; };
    double widest = 0.0;
    // spanOf runs first and fills widest, so the order of the two tests matters. Widths from -99
    // to -50 dB span 49 but are dropped, since even the widest stays below -40 dB.
    if (spanOf (readings, width, &widest) >= 3.0 && widest > -40.0)
        object->setProperty ("width_db", valuesOf (readings, width, 0.1));

    const Figure dynamics = [] (const ProbeReading& r) { return (double) r.dynamics_db; };
    if (spanOf (readings, dynamics) >= 1.5)
        object->setProperty ("dynamics_db", valuesOf (readings, dynamics, 0.1));
    return summary;
}
} // namespace morlex
