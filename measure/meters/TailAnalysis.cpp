/*
 * Turns a history's frames into a level trace of 10 ms steps, finds where notes stop in it, and
 * measures how much sound stays behind and how quickly it fades. Note ends are positions on the
 * history's clock, so ends found in one point's frames can be applied to another's: tailStats
 * subtracts the start of its own trace. Gaps in the history are NaN in the trace, and a stretch is
 * checked for them before its mean is taken. The last two functions report one measurement, or the
 * difference of two, as JSON objects.
 */
#include "measure/meters/TailAnalysis.h"

#include "measure/meters/Percentile.h"
#include "platform/ReportNumbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
std::vector<double> sortedFinite (const std::vector<double>& levels)
{
    std::vector<double> finite;
    for (auto level : levels)
        if (std::isfinite (level))
            finite.push_back (level);
    std::sort (finite.begin(), finite.end());
    return finite;
}

// Both ends are included and must lie inside levels; callers check the bounds first.
bool allFinite (const std::vector<double>& levels, juce::int64 from, juce::int64 to)
{
    for (auto k = from; k <= to; ++k)
        if (! std::isfinite (levels[(size_t) k]))
            return false;
    return true;
}

/** The level of the mean energy over levels[from..to]. */
double meanLevel (const std::vector<double>& levels, juce::int64 from, juce::int64 to)
{
    double sum = 0.0;
    // Averaging energies lets loud steps dominate: -20 and -40 dB give about -23 dB, not -30. A
    // NaN would spread to the result, hence allFinite beforehand.
    for (auto k = from; k <= to; ++k)
        sum += std::pow (10.0, levels[(size_t) k] / 10.0);
    return 10.0 * std::log10 (sum / (double) (to - from + 1));
}

// Takes a copy, so sorting leaves the caller's list in its order.
double medianOf (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return percentile (values, 50.0);
}
} // namespace

LevelTrace levelTrace (const std::vector<Meters::History::Frame>& frames)
{
    LevelTrace trace;
    if (frames.empty())
        return trace;

    // The index range is searched for, so the frames may come in any order.
    auto lowest = std::numeric_limits<juce::int64>::max(), highest = std::numeric_limits<juce::int64>::min();
    for (const auto& frame : frames)
    {
        lowest = juce::jmin (lowest, frame.frameIndex);
        highest = juce::jmax (highest, frame.frameIndex);
    }
    trace.start = lowest * 10;
    // Steps start as NaN, so missing or empty frames stay distinguishable from silence, which
    // reads -120 dB.
    trace.levels.assign ((size_t) ((highest - lowest + 1) * 10), std::nan (""));

    for (const auto& frame : frames)
    {
        const juce::int64 n = frame.samples, c = frame.channels;
        if (n <= 0 || c <= 0)
            continue;
        for (int j = 0; j < 10; ++j)
        {
            // The number of samples in tenth j, times the channels. Boundaries are rounded up, so
            // the tenths add up to n even when it doesn't divide by ten: with n = 15 the first
            // gets 2 samples, the second 1.
            const auto m = ((n * (j + 1) + 9) / 10 - (n * j + 9) / 10) * c;
            auto level = 10.0 * std::log10 (juce::jmax ((double) frame.tenths[(size_t) j] / (double) juce::jmax<juce::int64> (m, 1), 1.0e-12));
            if (level <= -120.0)
                level = -120.0;
            trace.levels[(size_t) ((frame.frameIndex - lowest) * 10 + j)] = level;
        }
    }
    return trace;
}

std::vector<NoteEnd> noteEnds (const std::vector<Meters::History::Frame>& frames)
{
    std::vector<NoteEnd> ends;
    const auto trace = levelTrace (frames);
    const auto& l = trace.levels;
    const auto n = (juce::int64) l.size();
    const auto finite = sortedFinite (l);
    if (finite.empty() || n < 15)
        return ends;
    // The loud reference of the take. A percentile keeps a few stray peaks from setting it.
    const auto p95 = percentile (finite, 95.0);
    if (! (p95 > -80.0))
        return ends;

    // The test at i looks back 10 steps and ahead 5, which sets both the first index and the
    // loop's limit.
    juce::int64 i = 10;
    while (i + 5 <= n)
    {
        if (! allFinite (l, i - 10, i + 4))
        {
            ++i;
            continue;
        }
        // The 100 ms before must be within 30 dB of the loud reference and above -80 dB, so fades
        // in quiet passages don't count as note ends.
        const auto before = meanLevel (l, i - 10, i - 1);
        if (before < p95 - 30.0 || before <= -80.0)
        {
            ++i;
            continue;
        }
        // The next 50 ms must lie at least 6 dB lower on average.
        const auto after = meanLevel (l, i, i + 4);
        if (after > before - 6.0)
        {
            ++i;
            continue;
        }

        // Follows the quiet stretch until a level rises more than 6 dB above the lowest so far:
        // after a minimum of -40 dB, -34 still belongs to it and -33 ends it. A gap ends it too.
        auto m = l[(size_t) i];
        auto k = i + 1;
        while (k < n && std::isfinite (l[(size_t) k]) && l[(size_t) k] <= m + 6.0)
        {
            m = juce::jmin (m, l[(size_t) k]);
            ++k;
        }
        // Shorter stretches than 200 ms are dropped, since tailStats reads the level up to 200 ms
        // after the end.
        if (k - i >= 20)
            ends.push_back ({ trace.start + i, k - i });
        // Resuming after the stretch keeps one fall from being reported twice; k is at least i +
        // 1, so the loop advances.
        i = k;
    }
    return ends;
}

TailStats tailStats (const std::vector<Meters::History::Frame>& frames, const std::vector<NoteEnd>& ends)
{
    TailStats stats;
    const auto trace = levelTrace (frames);
    const auto& l = trace.levels;
    const auto n = (juce::int64) l.size();
    const auto finite = sortedFinite (l);
    // The trace's noise floor, taken as its 5th percentile.
    const auto floor = finite.empty() ? std::nan ("") : percentile (finite, 5.0);

    std::vector<double> tails, decays;
    for (const auto& end : ends)
    {
        const auto i = end.start - trace.start;
        // An end is left out when this trace lacks a step from 100 ms before it to 200 ms after
        // it.
        if (i - 10 < 0 || i + 20 > n || ! allFinite (l, i - 10, i + 19))
            continue;

        const auto pre = meanLevel (l, i - 10, i - 1);
        const auto post = meanLevel (l, i + 10, i + 19);
        auto tail = post - pre;
        if (tail <= -60.0)
            tail = -60.0;
        tails.push_back (tail);

        // The decay is fitted only if the note stood at least 18 dB above the floor, leaving 12 dB
        // or more of fall to observe.
        if (floor + 6.0 <= pre - 12.0)
        {
            // The fit runs from 50 ms after the end to 500 ms, or less if the stretch or the trace
            // is over sooner.
            const auto stop = juce::jmin (i + end.length, i + 50, n);
            std::vector<std::pair<double, double>> points;
            for (auto k = i + 5; k < stop; ++k)
            {
                const auto level = l[(size_t) k];
                // Stops at the first unusable level instead of skipping it, so the line is fitted
                // to one unbroken stretch.
                if (! std::isfinite (level) || level < floor + 6.0 || level < pre - 60.0)
                    break;
                points.emplace_back ((double) (k - i) * 0.01, level);
            }

            // With fewer than 3 usable points the decay counts as 0 s and still enters the median.
            double decay = 0.0;
            if (points.size() >= 3)
            {
                double st = 0.0, sl = 0.0;
                for (const auto& [t, level] : points)
                {
                    st += t;
                    sl += level;
                }
                const auto count = (double) points.size();
                const auto meanT = st / count, meanL = sl / count;
                double num = 0.0, den = 0.0;
                for (const auto& [t, level] : points)
                {
                    num += (t - meanT) * (level - meanL);
                    den += (t - meanT) * (t - meanT);
                }
                // Least-squares slope in dB per second. A slope of -120 gives 60 / 120 = 0.5 s for
                // a 60 dB fall; a flat or rising line gets the 10 s cap.
                const auto slope = den > 0.0 ? num / den : 0.0;
                decay = slope < 0.0 ? juce::jmin (10.0, 60.0 / -slope) : 10.0;
            }
            decays.push_back (decay);
        }
    }

    // Counts the ends measured here, which can be fewer than were passed in.
    stats.noteEnds = (int) tails.size();
    if (! tails.empty())
    {
        stats.tailDb = medianOf (tails);
        stats.tailValid = true;
        if (! decays.empty())
        {
            stats.decayS = medianOf (decays);
            stats.decayValid = true;
        }
    }
    return stats;
}

juce::var tailStatsJson (const TailStats& stats)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("tail_db", stats.tailValid ? juce::var (roundTo1 (stats.tailDb)) : juce::var());
    object->setProperty ("decay_s", stats.decayValid ? juce::var (roundTo2 (stats.decayS)) : juce::var());
    object->setProperty ("note_ends", stats.noteEnds);
    return juce::var (object);
}

juce::var spaceChange (const TailStats& before, const TailStats& after)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("tail_db", before.tailValid && after.tailValid ? juce::var (roundTo1 (after.tailDb - before.tailDb))
                                                                        : juce::var());
    object->setProperty ("decay_s", before.decayValid && after.decayValid ? juce::var (roundTo2 (after.decayS - before.decayS))
                                                                          : juce::var());
    return juce::var (object);
}
} // namespace morlex
