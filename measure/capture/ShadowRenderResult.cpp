/*
 * Turns a finished job into the report handed back for it. The meters' report is the base, and
 * properties are added to it in place: whether the live chain has moved on, the slot figures,
 * timings, warnings, skipped slots and the guard's trim. The job supplies the measurements, while
 * the chain copy and its snapshot tell what went wrong in single slots.
 */
#include "platform/ReportNumbers.h"
#include "measure/capture/ShadowRenderChainCopy.h"
#include "measure/capture/ShadowRenderJob.h"

namespace morlex
{
namespace
{
const char* const transportWarning =
    "capture transport is incomplete: timeline, musical position, bar start, time signature or tempo was not "
    "supplied by the host or fell outside the retained metadata; transport-synced processing may differ";

// Always 16 hex digits with leading zeros: 255 becomes 00000000000000ff.
juce::String fingerprintText (std::uint64_t fingerprint)
{
    return juce::String::formatted ("%016llx", (unsigned long long) fingerprint);
}

juce::var textArray (const juce::StringArray& lines)
{
    juce::Array<juce::var> items;
    for (const auto& line : lines)
        items.add (line);
    return items;
}
} // namespace

juce::var ShadowRender::buildResult (Job& job) const
{
    // Points at the object inside job.result, so each property set below is in the var returned at
    // the end. A job that left no report object gives a void var.
    auto* report = job.result.getDynamicObject();
    if (report == nullptr)
        return {};

    report->setProperty ("param_fingerprint", fingerprintText (job.paramFingerprint));

    // Both tests compare the live chain as it is now with the values stored in the job. If both
    // differ, the revision supplies the reason; a job without a live chain is never stale.
    const bool revisionMoved = job.liveChain != nullptr && (std::int64_t) job.liveChain->revision() != job.revision;
    const bool parameterMoved = job.liveChain != nullptr && job.liveChain->parameterFingerprint() != job.paramFingerprint;
    report->setProperty ("stale", revisionMoved || parameterMoved);
    if (revisionMoved)
        report->setProperty ("stale_reason", "the chain changed while the capture rendered");
    else if (parameterMoved)
        report->setProperty ("stale_reason", "a parameter changed while the capture rendered");

    // Readers get an array under this key even when no slot report was taken.
    report->setProperty ("slots", job.slots.isArray() ? job.slots : juce::var (juce::Array<juce::var>()));

    const double elapsedMs = job.renderEnd - job.renderStart;
    // The flush is taken out of the elapsed time, so flush and render add up to it before
    // rounding: 2000 ms elapsed with 150 ms of preparing and 50 ms of flushing gives flush 200 and
    // render 1800.
    const double flushMs = job.prepareNowMs + (job.render != nullptr ? job.render->flushMs() : 0.0);
    auto* timing = new juce::DynamicObject();
    juce::var timingVar (timing);
    timing->setProperty ("prepare", roundTo1 (job.prepareMs));
    timing->setProperty ("state_snapshot", roundTo1 (job.stateSnapshotMs));
    timing->setProperty ("restore", roundTo1 (job.restoreMs));
    timing->setProperty ("flush", roundTo1 (flushMs));
    timing->setProperty ("render", roundTo1 (elapsedMs - flushMs));
    timing->setProperty ("analysis", roundTo1 (job.analysisMs));
    timing->setProperty ("message_thread", roundTo1 (job.messageThreadMs));
    // The field starts at -1, which means the worker was never raised; 0 is a valid time.
    if (job.workerRaisedAt >= 0.0)
        timing->setProperty ("worker_raised_at", roundTo1 (job.workerRaisedAt));
    report->setProperty ("timing_ms", timingVar);

    const double rate = job.clip->sampleRate;
    // Counts the clip's own samples, without the flush. At 48000 Hz, 480000 samples are 10 s;
    // rendered in 2000 ms, flush included, that is 5 times real time.
    const double renderedSeconds = rate > 0.0 ? (double) job.clip->buffer.getNumSamples() / rate : 0.0;
    report->setProperty ("rendered_s", roundTo1 (renderedSeconds));
    if (elapsedMs > 0.0)
        report->setProperty ("rendered_faster_than_realtime_x", roundTo1 (renderedSeconds / (elapsedMs / 1000.0)));

    auto warnings = job.restoreErrors;
    // One incomplete point is enough, and the warning is added once however many there are.
    for (const auto& point : job.clip->transport)
        if (! point.isComplete())
        {
            warnings.add (transportWarning);
            break;
        }
    slotNotes (warnings);

    juce::Array<juce::var> skipped;
    if (copy != nullptr)
        for (const auto& info : copy->chain.slotInfos())
        {
            if (info.invalidOutput)
                warnings.add ("slot " + juce::String (info.index) + " (" + info.description.name
                              + "): put out NaN or infinity while the capture rendered; passed through unchanged from then on");

            // A held placeholder is listed as skipped only if the snapshot has saved state for
            // that instance; other placeholders are left out.
            const auto* record = copySnapshot.findSlot (info.instanceId);
            if (info.placeholder && info.held && record != nullptr && record->stateBlock != nullptr)
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("slot", info.index);
                entry->setProperty ("name", info.description.name);
                entry->setProperty ("reason", "crash suspect");
                skipped.add (juce::var (entry));
            }
        }

    report->setProperty ("restore_errors", textArray (warnings));
    report->setProperty ("degraded", textArray (warnings));
    report->setProperty ("skipped", skipped);

    // The figures are of the trimmed output, as the live rack would have played it.
    if (job.render != nullptr && job.render->guardTrim().trimmed() && rate > 0.0)
    {
        // The start is turned from samples into seconds: 72000 at 48000 Hz gives 1.5.
        const auto trim = job.render->guardTrim();
        auto* guard = new juce::DynamicObject();
        guard->setProperty ("trim_db", roundTo1 (trim.deepestDb));
        guard->setProperty ("from_s", roundTo2 ((double) trim.fromSample / rate));
        guard->setProperty ("triggered_count", (juce::int64) trim.engaged);
        report->setProperty ("guard", juce::var (guard));
    }
    return job.result;
}
} // namespace morlex
