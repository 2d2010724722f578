/*
 * Keeps a private copy of the live chain in step with it and prepares each capture on that copy.
 * beginAligned builds the copy when there is none, snapshots the live chain, translates its slot
 * ids into the copy's through idMap and restores the difference from copySnapshot. It then applies
 * the override hook, resets the chain and builds the render. idMap and the snapshots last from one
 * capture to the next and must describe the copy as it is, so releaseCopy clears them with it.
 */
#include "measure/capture/ShadowRenderChainCopy.h"

#include "catalogue/CrashGuard.h"
#include "catalogue/ParamKinds.h"
#include "measure/capture/ShadowRenderJob.h"
#include "catalogue/PluginCalls.h"

namespace morlex
{
namespace
{
constexpr int copyBlockSize = 512;
constexpr int copyChannels = 2;
constexpr int copyWindowSeconds = 3;
// Marks a live slot that has no partner in the copy: live id 5 becomes 2^63 + 5, which cannot
// match a copy id below 2^63.
constexpr std::uint64_t unmatchedBit = std::uint64_t { 1 } << 63;

const char* const chainChangedText = "the chain changed during this call; read chain_state and try again";
const char* const suspectText = "skipped: it crashed the host shortly after it was loaded last time, so the capture passes it through unchanged";
} // namespace

ShadowRender::ChainCopy::ChainCopy (juce::AudioPluginFormatManager& formats, const Clock& clock)
    : chain (formats, clock)
{
    // Nothing else processes the copy: its render may wait for the chain rather than pass audio dry.
    chain.setNonRealtime (true);
    chain.setHostPlayHead (&playHead);
}

ShadowRender::ChainCopy::~ChainCopy()
{
    chain.setLoadGate ({});
    chain.setCrashGuard (nullptr);
}

void ShadowRender::ChainCopy::prepare (const Clip& clip)
{
    const double rate = clip.sampleRate > 0.0 ? clip.sampleRate : 48000.0;
    playHead.setTempoAndRate (clip.tempo > 0.0 ? clip.tempo : 120.0, rate);
    // Also ends any clip following left from an earlier render, so a plug-in that asks during
    // prepare sees a stopped timeline at 0.
    playHead.setSamplePosition (0, false);
    chain.setHostPlayHead (&playHead);
    chain.prepare (rate, copyBlockSize, copyChannels);
    meters.prepare (rate, copyChannels, copyWindowSeconds, false);
}

std::unique_ptr<ShadowRender::Job> ShadowRender::begin (RackChain& liveChain, SharedClip clip, juce::String& error)
{
    std::unique_ptr<Job> job;
    juce::String failure;
    if (const auto thrown = callCatching ([&] { job = beginAligned (liveChain, std::move (clip), failure); }))
    {
        // Part of the copy may hold states it was never told of: build it afresh next time.
        job.reset();
        releaseCopy();
        error = withThrowText ("a plugin threw while the capture was prepared", *thrown);
        return nullptr;
    }
    // The reason is passed on only when no job came back; a successful begin leaves the caller's
    // error as it was.
    if (job == nullptr)
        error = failure;
    return job;
}

std::unique_ptr<ShadowRender::Job> ShadowRender::beginAligned (RackChain& liveChain, SharedClip clip, juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto job = std::make_unique<Job> (&liveChain);
    job->clip = std::move (clip);
    job->clock = options.preciseMs; // a copy: the worker may outlive this renderer

    if (copy == nullptr)
    {
        copy = std::make_unique<ChainCopy> (formatManager, options.clock);
        copy->chain.setCrashGuard (crashGuard);
        copy->chain.setLoadGate ([this] (const juce::PluginDescription& d) { return suspectSkipReason (d); });
        // No clip with a usable rate matches 0, so the new copy is prepared below.
        preparedRate = 0.0;
        idMap.clear();
        copySnapshot = ChainSnapshot();
    }

    // A second clip at 48000 Hz skips this step; one at 44100 Hz after it does not.
    if (preparedRate != job->clip->sampleRate)
    {
        const double t = nowMs();
        copy->prepare (*job->clip);
        preparedRate = job->clip->sampleRate;
        job->prepareMs = nowMs() - t;
    }
    // Repeated for each capture, because two clips of equal rate may differ in tempo.
    copy->playHead.setTempoAndRate (job->clip->tempo, job->clip->sampleRate);

    const double snapshotStart = nowMs();
    job->revision = (std::int64_t) liveChain.revision();
    job->paramFingerprint = liveChain.parameterFingerprint();
    auto live = ChainSnapshot::capture (liveChain, hasLiveSnapshot ? &liveSnapshot : nullptr);
    job->stateSnapshotMs = nowMs() - snapshotStart;
    liveSnapshot = live;
    hasLiveSnapshot = true;

    // Must be filled before the checks below and before restore, since suspectSkipReason reads it
    // both there and as the copy's load gate.
    liveLoadedIds.clear();
    for (const auto& info : liveChain.slotInfos())
        if (! info.placeholder)
            liveLoadedIds.addIfNotAlreadyThere (info.description.fileOrIdentifier);

    // A suspect may have appeared or gone since the last capture: such slots are made again.
    for (const auto& info : copy->chain.slotInfos())
    {
        const auto* record = copySnapshot.findSlot (info.instanceId);
        // A slot is judged again in two cases: the gate held it back but would now let it in, or
        // it is loaded but has since become a suspect.
        const bool judgeAgain = info.placeholder
                                    ? info.held && record != nullptr && record->stateBlock != nullptr
                                          && suspectSkipReason (info.description).isEmpty()
                                    : suspectSkipReason (info.description).isNotEmpty();
        if (! judgeAgain)
            continue;
        // Without its mapping the slot gets an unmatched id below, so restore cannot pair it with
        // the one in the copy.
        for (auto it = idMap.begin(); it != idMap.end();)
            it = it->second == info.instanceId ? idMap.erase (it) : std::next (it);
    }

    std::vector<std::uint64_t> liveIds;
    auto translated = live;
    for (auto& slot : translated.slots)
    {
        // Kept in slot order, because the live ids in translated are overwritten next.
        liveIds.push_back (slot.instanceId);
        const auto mapped = idMap.find (slot.instanceId);
        slot.instanceId = mapped != idMap.end() ? mapped->second : (slot.instanceId | unmatchedBit);
    }

    const double restoreStart = nowMs();
    bool chainChanged = false;
    job->restoreErrors = ChainSnapshot::restore (copy->chain, translated, copySnapshot, &chainChanged);
    job->restoreMs = nowMs() - restoreStart;

    const auto copyIds = copy->chain.instanceIds();
    // The loop below pairs slots by index, which holds only if both lists are equally long. After
    // a mismatch the copy fits no snapshot, so it is dropped.
    if (chainChanged || copyIds.size() != translated.slots.size())
    {
        releaseCopy();
        error = chainChangedText;
        return nullptr;
    }

    // Rebuilt whole, so removed slots leave no entry. If live slot 5 was made as slot 9 in the
    // copy, 5 now maps to 9 and the next capture finds it again.
    idMap.clear();
    for (size_t i = 0; i < copyIds.size(); ++i)
    {
        idMap[liveIds[i]] = copyIds[i];
        translated.slots[i].instanceId = copyIds[i];
    }
    copySnapshot = std::move (translated);

    if (overrideHook)
    {
        const auto refused = overrideHook (copy->chain);
        // Runs even when the hook refuses, because it may have changed slots before it did.
        forgetHookedSlots();
        // The next capture then snapshots the live chain without an earlier snapshot to build on.
        hasLiveSnapshot = false;
        if (refused.isNotEmpty())
        {
            error = refused;
            return nullptr;
        }
    }

    const auto range = job->clip->sampleRange (0.0, 0.0);
    if (range.count < 1)
    {
        error = "the capture is empty";
        return nullptr;
    }

    copy->meters.prepareForCapture (job->clip->sampleRate, copyChannels,
                                    (double) job->clip->buffer.getNumSamples() / job->clip->sampleRate);

    // Taken before the reset, so prepareNowMs covers both the restart and the preparation.
    job->renderStart = nowMs();
    // Every render starts from the same copy: its plug-ins reset and prepared, and the chain's
    // own state (delay lines, gain ramps, the output guard's trim) as new, so that no capture
    // or audition hears what the copy rendered before.
    copy->chain.restartProcessing();
    copy->chain.prepareNow();
    job->prepareNowMs = nowMs() - job->renderStart;

    job->meters = &copy->meters;
    // The render works on the copy's parts, so the copy must stay until the job is gone.
    job->render = std::make_unique<CaptureRender> (copy->chain, copy->meters, copy->playHead, *job->clip, range, &job->taps);
    return job;
}

void ShadowRender::forgetHookedSlots()
{
    // The hook changed the copy behind the snapshot's back. A slot it changed is marked with an
    // empty state, so that the next capture puts it back by the live slot's state; the others
    // stay as they are, and no plug-in is loaded again.
    for (auto& record : copySnapshot.slots)
    {
        if (record.stateBlock == nullptr)
            continue;
        const int index = copy->chain.indexOfInstance (record.instanceId);
        auto* instance = index >= 0 ? copy->chain.processorAt (index) : nullptr;
        if (instance == nullptr)
            continue;

        juce::MemoryBlock now;
        instance->getStateInformation (now);
        // Without recorded values a change cannot be ruled out, so the slot counts as changed.
        // This also keeps the loop below from reading a null exactValues.
        bool changed = now != *record.stateBlock || record.exactValues == nullptr;
        if (! changed)
        {
            // Settings only: meters move by themselves while the copy renders.
            const auto kinds = ParamKinds::of (*instance);
            const auto& parameters = instance->getParameters();
            for (const auto& [parameter, value] : record.exactValues->values)
                if (parameter < parameters.size() && ParamKinds::at (kinds, parameter) != ParamKinds::Kind::readOnly
                    && ! (parameters[parameter]->getValue() == value))
                    changed = true;
        }
        // Empty but not null: a null block stands for a slot without a recorded state, which the
        // checks here and in slotNotes pass over.
        if (changed)
            record.stateBlock = std::make_shared<const juce::MemoryBlock>();
    }
}

// An empty text lets the plug-in load. A suspect passes only if its entry is restoreOnly and the
// live chain had it loaded at the last snapshot.
juce::String ShadowRender::suspectSkipReason (const juce::PluginDescription& description) const
{
    if (crashGuard == nullptr)
        return {};

    const auto& id = description.fileOrIdentifier;
    const auto entry = crashGuard->findSuspect (id);
    if (! entry.has_value())
        return {};

    // The live chain runs it right now without harm, so the copy may too.
    if (entry->restoreOnly && liveLoadedIds.contains (id))
        return {};

    return suspectText;
}

void ShadowRender::slotNotes (juce::StringArray& notes) const
{
    if (copy == nullptr)
        return;

    for (const auto& info : copy->chain.slotInfos())
    {
        // A loaded slot without a status has nothing to report.
        if (! info.placeholder && info.status.isEmpty())
            continue;
        if (const auto* record = copySnapshot.findSlot (info.instanceId); record != nullptr && record->stateBlock == nullptr)
            continue;

        // The bracket is part of the match, so slot 1 is not taken as reported by a note on slot
        // 12.
        const auto prefix = "slot " + juce::String (info.index) + " (";
        bool reported = false;
        for (const auto& note : notes)
            reported = reported || note.startsWith (prefix);
        if (reported)
            continue;

        const auto lead = prefix + info.description.name + "): ";
        // A held slot's status already gives the reason, so it is used as it stands; the other two
        // cases need words of their own.
        if (info.placeholder && info.held)
            notes.add (lead + info.status);
        else if (info.placeholder)
            notes.add (lead + "could not be loaded to measure the capture" + (info.status.isNotEmpty() ? ": " + info.status : juce::String()));
        else
            notes.add (lead + "passes the capture through unchanged: " + info.status);
    }
}

void ShadowRender::releaseCopy()
{
    copy.reset();
    // With the rate at 0 and the map empty, the next capture prepares a new copy and treats each
    // live slot as unmatched.
    preparedRate = 0.0;
    idMap.clear();
    copySnapshot = ChainSnapshot();
    liveSnapshot = ChainSnapshot();
    hasLiveSnapshot = false;
}
} // namespace morlex
