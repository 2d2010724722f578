/*
 * Turns the measurements of both sides into one JSON object. The entry point settles the side
 * workers and the loudness queues first, then takes one snapshot per side for a single generation
 * and builds the side objects from these. Tail statistics and, for captures, the loudness
 * distribution are added to those objects in place. The comparison of the two sides uses the same
 * snapshots, but also goes back to the live spectra and histories, so it belongs under the same
 * lock.
 */
#include "measure/meters/Analyser.h"
#include "measure/meters/Percentile.h"
#include "platform/ReportNumbers.h"
#include "measure/meters/TailAnalysis.h"

#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
juce::var numberArray (const std::array<float, Meters::Spectrum::thirdBands>& values)
{
    juce::Array<juce::var> list;
    for (auto value : values)
        list.add ((double) value);
    return list;
}
} // namespace

juce::var Meters::sideReport (const Reading& reading) const
{
    const auto& loudness = reading.loudness;
    const auto& spectrum = reading.spectrum;
    // The raw pointer has no owner until the juce::var at the return takes a reference, so leaving
    // the function before that point would leak it.
    auto* side = new juce::DynamicObject();
    side->setProperty ("lufs_m", dbOrFloor (loudness.momentary));
    side->setProperty ("lufs_s", dbOrFloor (loudness.shortTerm));
    side->setProperty ("lufs_i", dbOrFloor (loudness.integrated));
    // A range that is not finite is written as 0, whereas the dynamic range below becomes a void
    // var, which JUCE writes as null.
    side->setProperty ("lra", std::isfinite (loudness.range) ? loudness.range : 0.0);
    side->setProperty ("true_peak_dbtp", dbOrFloor (loudness.truePeakDb));
    side->setProperty ("rms_db", reading.summary.rmsDb);
    side->setProperty ("crest_db", reading.summary.crestDb);
    side->setProperty ("ldr_db", std::isfinite (reading.dynamicRange) ? juce::var (roundTo1 (reading.dynamicRange)) : juce::var());
    side->setProperty ("bands_db", numberArray (spectrum.bandsDb));
    side->setProperty ("centroid_hz", (double) spectrum.centroidHz);
    side->setProperty ("sibilance_db", (double) spectrum.sibilanceDb);
    side->setProperty ("sibilance_rel_db", (double) spectrum.sibilanceRelDb);
    side->setProperty ("sibilance_peak_rel_db", (double) spectrum.sibilancePeakRelDb);
    side->setProperty ("sub_db", (double) spectrum.subDb);
    side->setProperty ("sub_rel_db", (double) spectrum.subRelDb);
    side->setProperty ("noise_floor_db", (double) spectrum.noiseFloorDb);

    juce::Array<juce::var> resonances;
    for (const auto& resonance : spectrum.resonances)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("hz", (int) std::round (resonance.hz));
        entry->setProperty ("above_local_db", roundTo1 (resonance.aboveLocalDb));
        entry->setProperty ("steady", roundTo2 (resonance.steady));
        resonances.add (juce::var (entry));
    }
    side->setProperty ("resonances", resonances);
    side->setProperty ("correlation", reading.summary.correlation);
    side->setProperty ("width_db", reading.summary.widthDb);
    side->setProperty ("onsets_per_s", (double) reading.onsetsPerSecond);

    auto* clipping = new juce::DynamicObject();
    clipping->setProperty ("hard_clip_ratio", reading.hardClipRatio);
    clipping->setProperty ("flat_top_runs", reading.flatTopRuns);
    side->setProperty ("clipping", juce::var (clipping));
    return juce::var (side);
}

// Expects the mutex to be held and the queues to be drained, because it reads the analysers as
// well as the two readings. The generation must be the one the readings were taken with.
juce::var Meters::changeReport (const Reading& in, const Reading& out, int g, bool captureMode) const
{
    auto* change = new juce::DynamicObject();
    // Captures compare what they rendered as a whole; the live meters compare the last 3 s.
    const auto inLoudness = captureMode ? in.loudness.integrated : in.loudness.shortTerm;
    const auto outLoudness = captureMode ? out.loudness.integrated : out.loudness.shortTerm;
    // The bands of the same samples on both sides, whatever each side's own window holds.
    const auto bands = Spectrum::matchedBands (input->getSpectrum(), output->getSpectrum());
    // The loudness values go in raw, without dbOrFloor, so -infinity can arrive here when a side
    // has no loudness yet.
    change->setProperty ("bands_delta_db", bandsDelta (bands.first, inLoudness, bands.second, outLoudness));

    std::vector<History::Frame> inFrames, outFrames;
    // The input is read across epochs and without a frame limit, the output only from its current
    // epoch and window, so the two lists can differ in length.
    input->getHistory().frames (inFrames, g, History::Epoch::any, std::numeric_limits<int>::max());
    output->getHistory().frames (outFrames, g, History::Epoch::current, output->getHistory().getWindowFrames());
    change->setProperty ("level_change_db", levelChangeJson (levelChange (inFrames, outFrames)));

    juce::Array<juce::var> deltas;
    // Without input prominence there is no baseline, and the list stays empty. Entries follow the
    // output's resonances: one found only at the input gets none. A resonance 7.5 dB above its
    // surroundings at the output and 3.0 dB at the input gives 4.5.
    if (! in.spectrum.prominence.empty())
        for (const auto& resonance : out.spectrum.resonances)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("hz", (int) std::round (resonance.hz));
            const auto before = Spectrum::fineBandValue (in.spectrum.prominence, resonance.hz);
            entry->setProperty ("delta_db", roundTo1 ((double) resonance.aboveLocalDb - before));
            deltas.add (juce::var (entry));
        }
    change->setProperty ("resonances_delta", deltas);
    return juce::var (change);
}

// Both keys are set on every call, with a void value where nothing could be measured, so readers
// can rely on their presence.
void Meters::addLoudnessDistribution (juce::DynamicObject& side, const Reading& reading,
                                      const std::vector<double>& shortTerm, double captureSeconds) const
{
    const auto integrated = reading.loudness.integrated;
    juce::var distribution;
    // Short-term readings start 3 s into a clip, so a shorter one has no distribution.
    if (captureSeconds >= 3.0)
    {
        // The higher of the two gates decides: integrated loudness of -14 keeps values above -34,
        // while -60 would put the relative gate at -80, so -70 applies.
        std::vector<double> kept;
        for (auto value : shortTerm)
            // With no integrated loudness (-infinity) the relative gate passes every finite value.
            if (std::isfinite (value) && value > -70.0 && value > integrated - 20.0)
                kept.push_back (value);
        if (! kept.empty())
        {
            // Sorts the filtered copy; the side's own list keeps its time order.
            std::sort (kept.begin(), kept.end());
            auto* object = new juce::DynamicObject();
            object->setProperty ("p10", percentile (kept, 10.0));
            object->setProperty ("p50", percentile (kept, 50.0));
            object->setProperty ("p95", percentile (kept, 95.0));
            distribution = juce::var (object);
        }
    }
    side.setProperty ("lufs_s_dist", distribution);

    const auto truePeak = reading.loudness.truePeakDb;
    // A true peak of -1 with integrated loudness of -14 gives 13. The -70 limit also rejects
    // -infinity, which would make the difference infinite.
    side.setProperty ("plr_db", std::isfinite (truePeak) && integrated >= -70.0 ? juce::var (truePeak - integrated)
                                                                                 : juce::var());
}

juce::var Meters::report()
{
    // The mutex is not recursive, so settings are read directly here: getSampleRate() and its
    // siblings lock it themselves and would deadlock.
    const std::lock_guard<std::mutex> guard (mutex);
    // Workers must finish their queued blocks before the queues are drained, or the snapshots
    // would miss the latest audio.
    flushSides();
    input->getQueue().drainFifo();
    output->getQueue().drainFifo();

    // Read once and passed on everywhere. Whatever raises the generation holds the mutex, so it
    // cannot change during the report.
    const auto g = generation.load();
    // The fallback only protects the division; the envelope still carries the configured rate.
    const auto rate = settings.sampleRate > 0.0 ? settings.sampleRate : 48000.0;
    const auto sinceReset = (double) input->getHistory().samplesSince (g) / rate;

    const auto inReading = input->snapshot (g);
    const auto outReading = output->snapshot (g);
    auto inSide = sideReport (inReading);
    auto outSide = sideReport (outReading);

    // Note ends are found at the rack's input; both sides measure what remains after them.
    std::vector<History::Frame> allInput, inWindow, outWindow;
    // Note ends come from all the input history kept, so a note that ended before the window
    // opened is still known when its tail is measured inside it.
    input->getHistory().frames (allInput, g, History::Epoch::any, std::numeric_limits<int>::max());
    input->getHistory().frames (inWindow, g, History::Epoch::any, input->getHistory().getWindowFrames());
    output->getHistory().frames (outWindow, g, History::Epoch::current, output->getHistory().getWindowFrames());
    const auto ends = noteEnds (allInput);
    inSide.getDynamicObject()->setProperty ("space", tailStatsJson (tailStats (inWindow, ends)));
    outSide.getDynamicObject()->setProperty ("space", tailStatsJson (tailStats (outWindow, ends)));

    if (settings.captureMode)
    {
        addLoudnessDistribution (*inSide.getDynamicObject(), inReading, input->shortTermList(), settings.captureSeconds);
        addLoudnessDistribution (*outSide.getDynamicObject(), outReading, output->shortTermList(), settings.captureSeconds);
    }

    juce::Array<juce::var> centres;
    for (auto centre : Spectrum::bandCentres())
        centres.add ((double) centre);

    auto* envelope = new juce::DynamicObject();
    envelope->setProperty ("sample_rate", settings.sampleRate);
    // The window cannot exceed what was measured: 1.2 s after a reset a 3 s window reports 1.2,
    // and after 10 s it reports 3.
    envelope->setProperty ("window_s", juce::jmin (sinceReset, (double) settings.windowSeconds));
    envelope->setProperty ("since_reset_s", sinceReset);
    envelope->setProperty ("latency_samples", output->getLatencySamples());
    envelope->setProperty ("band_centers_hz", centres);
    envelope->setProperty ("input", inSide);
    envelope->setProperty ("output", outSide);
    envelope->setProperty ("change", changeReport (inReading, outReading, g, settings.captureMode));
    return juce::var (envelope);
}
} // namespace morlex
