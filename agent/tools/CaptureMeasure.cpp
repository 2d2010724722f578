// The capture measurement's arguments, its clip and the frozen captures it keeps.
#include "agent/tools/CaptureQueue.h"

#include "agent/ToolArgs.h"
#include "agent/ToolFrame.h"
#include "agent/ToolResult.h"
#include "agent/tools/ClipHash.h"
#include "measure/meters/Meters.h"
#include "rack/chain/InputHistory.h"
#include "rack/chain/RackChain.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
namespace
{
// Turns the arguments of a capture measurement into a clip ready to render, and keeps the frozen
// clips that later calls can name by id. prepareCapture checks the arguments, picks a frozen clip
// or a snapshot of the live history, and fills a CaptureRequest that the render and its answer
// share. measureNow is the synchronous path: remembered answer first, then prepare, render and
// finish. A void var means "nothing to report, go on" between these methods, while any other var
// is the answer itself.
const char* const noCaptureText =
    "no capture yet: nothing has played through this rack since it was opened; ask the user to play the section once";

/** The reuse key of a render of a frozen capture: empty when the answer cannot be reused. */
juce::String captureReuseKey (const juce::String& captureId, const juce::var& args)
{
    // An absent seconds stays empty in the key and an absent classify counts as true. For id
    // "cap-1-ab", seconds 5 gives "cap-1-ab|5|1" and no further arguments give "cap-1-ab||1", so
    // the two do not share an answer.
    if (captureId.isEmpty() || ! args.isObject())
        return {};
    const auto* object = args.getDynamicObject();
    const auto seconds = object->hasProperty ("seconds") ? object->getProperty ("seconds").toString() : juce::String();
    const bool classify = object->hasProperty ("classify") ? (bool) object->getProperty ("classify") : true;
    return captureId + "|" + seconds + "|" + (classify ? "1" : "0");
}

juce::String trimmedCaptureId (const juce::var& args)
{
    juce::String id;
    return getStringArg (args, "capture_id", id) ? id.trim() : juce::String();
}

/** The last count samples of a frozen clip, with the host position moved onto its new first sample. */
void cutFrozen (const Clip& from, juce::int64 count, Clip& to)
{
    // Expects count to be no more than the clip's length and the transport points to be in
    // ascending offset order.
    const auto total = (juce::int64) from.buffer.getNumSamples();
    const auto cut = total - count;
    to.sampleRate = from.sampleRate;
    to.tempo = from.tempo;
    to.buffer.setSize (from.buffer.getNumChannels(), (int) count);
    // setSize does not promise silent samples, so the new buffer is either cleared or overwritten
    // in every channel.
    if (from.buffer.hasBeenCleared())
        to.buffer.clear();
    else
        for (int c = 0; c < from.buffer.getNumChannels(); ++c)
            to.buffer.copyFrom (c, 0, from.buffer, c, (int) cut, (int) count);

    to.transport.clear();
    for (const auto& point : from.transport)
    {
        // With 480000 samples cut to 96000, cut is 384000. A point at 400000 lands at 16000, while
        // points at 0 and 300000 lie before the new start.
        if (point.offset > cut)
        {
            auto moved = point;
            moved.offset -= cut;
            to.transport.push_back (moved);
        }
        else
        {
            // Each point at or before the cut replaces those before it, so only the last one
            // survives, advanced to the new first sample. In the example above that is the point
            // at 300000, advanced by 84000 samples.
            to.transport.clear();
            to.transport.push_back (point.advancedBy (cut - point.offset, from.sampleRate));
        }
    }
}
} // namespace

// Meters may be absent and are then skipped; the chain is used without a check, so it must exist.
void wakeMeters (const RackContext& rack)
{
    // A call that wakes them reads a report of the audio since the wake.
    if (rack.meters != nullptr && ! rack.meters->isActive())
        rack.meters->setActive (true);
    rack.chain->getSlotLevels().setActive (true);
}

// Summed afresh on each call, so there is no running total to keep in step when captures are added
// or erased.
std::size_t CaptureQueue::frozenAudioBytes() const noexcept
{
    std::size_t bytes = 0;
    for (const auto& frozen : frozenCaptures)
        bytes += frozen.clip->audioBytes();
    return bytes;
}

// An empty keepId protects nothing. Two 30 s stereo captures at 192 kHz take 46080000 bytes each,
// 92160000 together, which is over the 67108864 byte limit, so making room for the second drops
// the first.
void CaptureQueue::makeRoomFor (std::size_t bytes, const juce::String& keepId)
{
    // Oldest first, but never the one a cut is taken from. Erasing moves the others: callers
    // look their frozen capture up again afterwards.
    while (frozenAudioBytes() + bytes > keptAudioBytes)
    {
        const auto oldest = std::find_if (frozenCaptures.begin(), frozenCaptures.end(),
                                          [&] (const FrozenCapture& f) { return f.id != keepId; });
        // Nothing is left to drop except the protected capture, so the caller goes on even though
        // the limit is exceeded.
        if (oldest == frozenCaptures.end())
            return;
        frozenCaptures.erase (oldest);
    }
}

// The pointer leads into the deque, so it must not be used after a call that erases captures.
const CaptureQueue::FrozenCapture* CaptureQueue::findFrozen (const juce::String& id) const
{
    // Ids are unique, but the newest would win were they not.
    for (auto it = frozenCaptures.rbegin(); it != frozenCaptures.rend(); ++it)
        if (it->id == id)
            return &*it;
    return nullptr;
}

// Looks only at the arguments, so prepareCapture and resolveFrozenCapture can both apply the same
// rules. Arguments that are not an object count as having no properties and are accepted.
juce::String CaptureQueue::argumentsRefusal (const juce::var& args)
{
    const auto* object = args.getDynamicObject();
    const auto has = [object] (const char* name) { return object != nullptr && object->hasProperty (name); };

    int seconds = 8;
    if (has ("seconds") && (! getIntArg (args, "seconds", seconds) || seconds < 1 || seconds > maxCaptureSeconds))
        return "seconds must be a whole number of seconds between 1 and " + juce::String (maxCaptureSeconds);
    if (has ("reset") && argIsTrue (args, "reset"))
        return "reset is for a live measure; a capture measurement already covers the whole of what it renders";
    // Only a real boolean passes, because the cast below would otherwise turn other types into a
    // yes or no.
    if (has ("freeze") && ! object->getProperty ("freeze").isBool())
        return "freeze must be true or false";
    const bool freeze = has ("freeze") && (bool) object->getProperty ("freeze");
    if (has ("capture_id") && trimmedCaptureId (args).isEmpty())
        return "capture_id must be the capture_id a measure with freeze: true answered";
    // freeze: false beside a capture_id is accepted; only a true freeze conflicts with it.
    if (freeze && has ("capture_id"))
        return "freeze takes a new capture; pass capture_id alone to render a frozen one again";
    return {};
}

// Returns void once the request is filled, else the error to answer with. Arguments, capture id
// and available audio are checked before meters are woken or frozen captures dropped.
juce::var CaptureQueue::prepareCapture (const juce::var& args, CaptureRequest& request)
{
    if (const auto refusal = argumentsRefusal (args); refusal.isNotEmpty())
        return ToolResult::error (refusal);

    const auto* object = args.getDynamicObject();
    const auto has = [object] (const char* name) { return object != nullptr && object->hasProperty (name); };
    int seconds = 8;
    // The return value can be ignored because argumentsRefusal has already checked that this is a
    // whole number in range.
    if (has ("seconds"))
        getIntArg (args, "seconds", seconds);
    const bool freeze = has ("freeze") && (bool) object->getProperty ("freeze");
    const auto id = has ("capture_id") ? trimmedCaptureId (args) : juce::String();

    const FrozenCapture* frozen = nullptr;
    if (id.isNotEmpty())
    {
        frozen = findFrozen (id);
        if (frozen == nullptr)
            return ToolResult::error ("unknown or expired capture_id \"" + id + "\": the rack keeps the last " + juce::String (keptCaptures)
                          + "; measure {of: \"capture\", freeze: true} freezes what it holds now");
    }

    // A frozen capture needs the renderer but no live history, so it can be rendered again when
    // the history is empty.
    if (rack.shadowRender == nullptr
        || (frozen == nullptr && (rack.inputHistory == nullptr || ! (rack.inputHistory->availableSeconds() > 0.0))))
        return ToolResult::error (noCaptureText);

    wakeMeters (rack);
    request.startedAt = juce::Time::getMillisecondCounterHiRes();

    // Room for new audio is made before it is cut, so the rack never holds more than its share
    // of capture audio, not even for the moment both would exist.
    if (frozen != nullptr)
    {
        const auto& source = *frozen->clip;
        const auto total = (juce::int64) source.buffer.getNumSamples();
        auto count = total;
        // The default of 8 seconds applies to live captures only; a frozen one is rendered whole
        // unless seconds is given. With 384000 samples at 48 kHz, 3 seconds gives 144000, and 20
        // seconds is clamped to 384000, which takes the sharing branch below.
        if (has ("seconds"))
            count = juce::jmin (count, (juce::int64) std::llround ((double) seconds * source.sampleRate));
        if (count == total)
        {
            request.clip = frozen->clip; // rendered as it is: shared, not copied
        }
        else
        {
            makeRoomFor ((std::size_t) count * (std::size_t) source.buffer.getNumChannels() * sizeof (float), id);
            // makeRoomFor may have moved the entries, so the old pointer is stale. The lookup
            // succeeds because this id was protected.
            frozen = findFrozen (id);
            auto cut = std::make_shared<Clip>();
            cutFrozen (*frozen->clip, count, *cut);
            request.clip = std::move (cut);
        }
    }
    else
    {
        // No frozen capture is in use here, so any of them may go to make room.
        makeRoomFor (rack.inputHistory->snapshotBytes ((double) seconds), {});
        auto clip = std::make_shared<Clip>();
        if (! rack.inputHistory->snapshot ((double) seconds, *clip))
            return ToolResult::error ("the capture was overwritten while it was read; measure again");
        request.clip = std::move (clip);
    }
    request.copyMs = juce::Time::getMillisecondCounterHiRes() - request.startedAt;

    if (freeze)
    {
        ++freezeCounter;
        FrozenCapture made;
        // The counter alone keeps ids distinct within this queue. Going through uint32 keeps a
        // negative random number at eight hex digits: -1 becomes ffffffff, not sixteen digits.
        made.id = "cap-" + juce::String (freezeCounter) + "-"
                  + juce::String::toHexString ((juce::int64) (juce::uint32) juce::Random::getSystemRandom().nextInt()).toLowerCase();
        made.clip = request.clip; // the render and the frozen capture share one copy
        made.inputHash = clipHash (*made.clip);
        made.takenAt = rack.clock.counterMs();
        // The oldest goes only once this one has rendered: a freeze that fails keeps nothing.
        frozenCaptures.push_back (std::move (made));
        // Points at the new entry so that the block below describes a fresh freeze and a reused
        // capture alike.
        frozen = &frozenCaptures.back();
        request.froze = true;
    }

    if (frozen != nullptr)
    {
        request.captureId = frozen->id;
        request.frozenInfo = captureInfo (*frozen);
    }

    request.classify = has ("classify") ? (bool) object->getProperty ("classify") : true;
    request.revision = frame.revision();
    // A live capture that was not frozen has no id, so its key is empty and no fingerprint is
    // taken. A freeze without seconds gets the same key as a later call that passes its capture_id
    // alone.
    request.reuseKey = captureReuseKey (request.captureId, args);
    if (request.reuseKey.isNotEmpty())
        request.fingerprint = rack.chain->parameterFingerprint();
    return {};
}

void CaptureQueue::keepFrozen (const CaptureRequest& request)
{
    if (! request.froze)
        return;
    // The new capture sits at the back, so trimming five entries to four removes the oldest and
    // leaves it in place.
    while ((int) frozenCaptures.size() > keptCaptures)
        frozenCaptures.pop_front();
}

void CaptureQueue::giveUpFrozen (const CaptureRequest& request)
{
    // A freezing call that failed keeps no audio under an id its caller never heard of.
    if (! request.froze)
        return;
    // Removed by id rather than by position, so the result does not depend on where the entry sits
    // in the deque.
    frozenCaptures.erase (std::remove_if (frozenCaptures.begin(), frozenCaptures.end(),
                                          [&] (const FrozenCapture& f) { return f.id == request.captureId; }),
                          frozenCaptures.end());
}

// Returns void whenever a render is needed, including for refused arguments, so that
// prepareCapture can word the error.
juce::var CaptureQueue::resolveFrozenCapture (const juce::var& args) const
{
    // Every argument is checked first: a remembered answer never lets a refused one through.
    if (! args.isObject() || argIsTrue (args, "freeze") || argumentsRefusal (args).isNotEmpty())
        return {};
    const auto id = trimmedCaptureId (args);
    const auto key = captureReuseKey (id, args);
    // The test for an empty key matters: a call without a capture_id has an empty key, which would
    // equal the key of a Reuse that was never filled.
    if (key.isEmpty() || key != reuse.key)
        return {};
    // Both must still match, otherwise the remembered answer may describe a rack that has changed
    // since.
    if (frame.revision() != reuse.revision || rack.chain->parameterFingerprint() != reuse.fingerprint)
        return {};
    // The remembered answer can outlive its capture. Once the capture has been dropped, the id
    // must be reported as expired instead of answered.
    const auto* frozen = findFrozen (id);
    if (frozen == nullptr)
        return {};

    // A deep copy, since the properties set below, and the revision added by withRevision, would
    // otherwise be written into the remembered answer.
    auto answer = reuse.answer.clone();
    if (auto* result = answer.getProperty ("result", {}).getDynamicObject())
    {
        result->setProperty ("capture", liveCaptureInfo());
        result->setProperty ("frozen", captureInfo (*frozen));
        result->setProperty ("reused", true);
    }
    return answer;
}

// Blocks its caller but keeps dispatching messages, so other code can run, and even close the
// queue, before it returns.
juce::var CaptureQueue::measureNow (const juce::var& args)
{
    if (auto reused = resolveFrozenCapture (args); ! reused.isVoid())
        return reused;

    CaptureRequest request;
    if (auto refused = prepareCapture (args, request); ! refused.isVoid())
        return refused;

    juce::String errorText;
    bool gone = false;
    // A copy of the shared flag, because this object may be gone when renderNow returns.
    auto flag = alive;
    const auto result = renderNow (request.clip, {}, errorText, gone);
    // No member may be touched on this path; cancelledResult is static for that reason.
    if (gone || ! flag->load())
        return cancelledResult (errorText);
    return finishCapture (request, result, errorText);
}
} // namespace morlex
