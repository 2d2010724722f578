// The capture answer: what only the dispatcher knows about a rendered capture, and the small
// descriptions of frozen and held audio.
#include "agent/tools/CaptureQueue.h"

#include "agent/ToolFrame.h"
#include "agent/ToolResult.h"
#include "agent/tools/SourceGuess.h"
#include "platform/ReportNumbers.h"
#include "rack/chain/InputHistory.h"

#include <cmath>

namespace morlex
{
namespace
{
// A flag that is missing reads as false.
bool readsTrue (const juce::DynamicObject& object, const char* name)
{
    return object.hasProperty (name) && (bool) object.getProperty (name);
}

// Lists the stretches of the clip, each running from its transport point to the next one or to the
// clip's end. At 48000 Hz, points at 0 and 96000 in a clip of 240000 samples give 2 s from 0 and 3
// s from 2. The rate must be above 0, which finishCapture checks before it calls.
juce::var segmentsOf (const Clip& clip)
{
    const auto rate = clip.sampleRate;
    const auto length = (juce::int64) clip.buffer.getNumSamples();
    juce::Array<juce::var> segments;
    for (size_t i = 0; i < clip.transport.size(); ++i)
    {
        const auto& point = clip.transport[i];
        const auto end = i + 1 < clip.transport.size() ? clip.transport[i + 1].offset : length;
        auto* segment = new juce::DynamicObject();
        segment->setProperty ("at_s", roundTo2 ((double) point.offset / rate));
        segment->setProperty ("seconds", roundTo2 ((double) (end - point.offset) / rate));
        // A negative position or a tempo of 0 is left out instead of being reported as a number.
        if (point.hostSamples >= 0)
            segment->setProperty ("position_s", roundTo2 ((double) point.hostSamples / rate));
        if (point.tempo > 0.0)
            segment->setProperty ("tempo_bpm", point.tempo);
        segments.add (juce::var (segment));
    }
    return segments;
}
} // namespace

juce::var CaptureQueue::liveCaptureInfo() const
{
    auto* info = new juce::DynamicObject();
    const auto seconds = rack.inputHistory != nullptr ? roundTo1 (rack.inputHistory->availableSeconds()) : 0.0;
    info->setProperty ("seconds", seconds);
    // seconds is above 0 only when there is a history, so this test also guards the pointer.
    info->setProperty ("age_s", seconds > 0.0 ? roundTo1 ((double) rack.inputHistory->ageMs() / 1000.0) : 0.0);
    return juce::var (info);
}

juce::var CaptureQueue::captureInfo (const FrozenCapture& frozen) const
{
    const auto& clip = *frozen.clip;
    const auto rate = clip.sampleRate;
    auto* info = new juce::DynamicObject();
    info->setProperty ("seconds", rate > 0.0 ? roundTo2 ((double) clip.buffer.getNumSamples() / rate) : 0.0);
    info->setProperty ("sample_rate", rate);
    info->setProperty ("channels", clip.buffer.getNumChannels());
    info->setProperty ("tempo_bpm", clip.tempo);
    if (! clip.transport.empty() && clip.transport.front().hostSamples >= 0 && rate > 0.0)
        info->setProperty ("position_s", roundTo2 ((double) clip.transport.front().hostSamples / rate));
    info->setProperty ("input_hash", frozen.inputHash);

    // The live audio is newer when its age is less than the time since the freeze: last heard 2000
    // ms ago and frozen 5000 ms ago gives true. The unsigned 32-bit difference stays right when
    // the millisecond counter wraps.
    bool newer = false;
    if (rack.inputHistory != nullptr && rack.inputHistory->availableSeconds() > 0.0)
        newer = rack.inputHistory->ageMs() < (std::uint32_t) (rack.clock.counterMs() - frozen.takenAt);
    info->setProperty ("newer_audio", newer);
    return juce::var (info);
}

// Completes the renderer's report and wraps it as the tool's answer. Every path settles the frozen
// capture: giveUpFrozen on an error, keepFrozen on success.
juce::var CaptureQueue::finishCapture (CaptureRequest& request, const juce::var& result, const juce::String& errorText)
{
    if (errorText.isNotEmpty())
    {
        giveUpFrozen (request);
        return ToolResult::error (errorText);
    }
    auto* object = result.getDynamicObject();
    if (object == nullptr)
    {
        giveUpFrozen (request);
        return ToolResult::error ("the capture could not be rendered");
    }

    // object is the one that result refers to, so what is set here shows up in the answer built
    // from result below.
    object->setProperty ("revision", (juce::int64) request.revision);
    // A report already marked stale keeps the reason it came with.
    if (frame.revision() != request.revision && ! readsTrue (*object, "stale"))
    {
        object->setProperty ("stale", true);
        object->setProperty ("stale_reason", "the rack revision moved while the capture rendered");
    }

    if (! request.clip->transport.empty() && request.clip->sampleRate > 0.0)
    {
        object->setProperty ("segments", segmentsOf (*request.clip));
        object->setProperty ("joined", request.clip->transport.size() >= 2);
    }

    object->setProperty ("capture", liveCaptureInfo());
    if (request.captureId.isNotEmpty())
    {
        object->setProperty ("capture_id", request.captureId);
        object->setProperty ("frozen", request.frozenInfo);
    }

    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    // Classifies now only if that was asked for and not done earlier. Otherwise the time measured
    // around it is close to 0.
    if (request.classify && ! request.classified)
        object->setProperty ("source_guess", classifySource (*request.clip, object));
    const auto skipped = juce::Time::getMillisecondCounterHiRes() - t0;

    if (auto* timing = object->getProperty ("timing_ms").getDynamicObject())
    {
        timing->setProperty ("capture_copy", roundTo1 (request.copyMs));
        timing->setProperty ("classify", roundTo1 (request.classified ? request.classifyMs : skipped));
        timing->setProperty ("total", roundTo1 (juce::Time::getMillisecondCounterHiRes() - request.startedAt));
        const auto messageThread = (double) timing->getProperty ("message_thread");
        // Adds the work done outside the render: 3 ms reported, 1.5 ms of copying and 10 ms of
        // classifying here make 14.5. A classification made earlier is listed under classify but
        // not added.
        timing->setProperty ("message_thread", roundTo1 (messageThread + request.copyMs + (request.classified ? 0.0 : skipped)));
    }

    keepFrozen (request);
    auto answer = ToolResult::ok (result);

    const auto& degraded = object->getProperty ("degraded");
    const bool isDegraded = degraded.isArray() && degraded.size() > 0;
    // Only an answer that is neither stale nor degraded is stored for reuse, together with the
    // key, revision and fingerprint it belongs to.
    if (request.reuseKey.isNotEmpty() && ! readsTrue (*object, "stale") && ! isDegraded)
    {
        reuse.key = request.reuseKey;
        reuse.revision = request.revision;
        reuse.fingerprint = request.fingerprint;
        // Stored as a deep copy, so that a later change to the returned answer can't alter the
        // stored one.
        reuse.answer = answer.clone();
    }
    return answer;
}
} // namespace morlex
