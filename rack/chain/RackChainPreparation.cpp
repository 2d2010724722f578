// Carrying the host's prepare and release over to the message thread, preparing single
// instances, and keeping the staging buffer, latency, delay rings and tail length current.
#include "rack/chain/RackChain.h"

#include "catalogue/PluginCalls.h"

#include <cmath>
#include <utility>

namespace morlex
{
namespace
{
constexpr int hostedChannelLimit = 31; // an AudioBuffer view of up to 31 channels allocates nothing

void logLine (const juce::String& text) { juce::Logger::writeToLog ("[RackChain] " + text); }
} // namespace

// Publishes the new settings first and prepares the plug-ins afterwards. The flags and atomics
// below reach the audio thread at once. The plug-ins are prepared in runPrepareJob on the message
// thread, which may still be running or waiting its turn when this returns.
void RackChain::prepare (double sampleRate, int blockSize, int channels)
{
    // The fallback serves the ramps and the piece head alone. With a sample rate of 0 they work at
    // 44100, while the settings keep the 0 they were given.
    const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    rampRate.store (rate);
    pieceHead.rate.store (rate);
    // A negative size is stored as 0, which process() reads as "do not split".
    preparedBlockSize.store (juce::jmax (0, blockSize));

    // These are requests, not resets: the ramps and the fade are in use by the audio thread, which
    // takes each flag with an exchange in its next piece and then does the reset itself.
    gainRampReset.store (true);
    bypassFadeReset.store (true);
    resetDelayLines.store (true);
    outputGuard.setSampleRate (sampleRate);
    slotLevels.prepare (sampleRate);

    Settings job;
    {
        const juce::SpinLock::ScopedLockType lock (settingsLock);
        // The counter and its mirror move inside one hold of the lock, so two callers cannot
        // publish them in swapped order. The audio thread compares stamps with the mirror and
        // never takes this lock.
        ++settings.generation;
        settings.sampleRate = sampleRate;
        settings.blockSize = blockSize;
        settings.channels = channels;
        generationMirror.store (settings.generation);
        // The job gets a copy, so it works with one matching set of rate, block size and channels
        // even if another prepare follows before it runs.
        job = settings;
    }
    // From here every slot's stamp is stale: the audio thread passes them through until the job ran.
    runOnMessageThread ([this, job] { runPrepareJob (job); });
}

// The slow part, preparing the plug-ins, runs without the slots lock. Layouts, staging and stamps
// are then published together in one short hold, so that the audio thread rarely finds the lock
// taken.
void RackChain::runPrepareJob (const Settings& job)
{
    // A later prepare or release has made this job pointless. If generations 4 and 5 are queued,
    // job 4 returns here and job 5 does the work once.
    if (generationMirror.load() != job.generation)
        return;
    {
        // A piece that began before the generation moved may still be inside a plug-in: taking
        // the lock once waits for it, and every later piece sees the new generation.
        const juce::SpinLock::ScopedLockType barrier (slotsLock);
    }

    const UseGuard use (*this);
    std::vector<std::pair<Slot*, SlotLayout>> ready;
    ready.reserve (slots.size());
    for (auto& slotPtr : slots)
    {
        auto& slot = *slotPtr;
        // A slot that was loaded or brought up to date under this generation needs no second
        // preparation.
        if (slot.instance == nullptr || slot.preparedStamp.load() == job.generation)
            continue;
        SlotLayout layout;
        // The result goes into a local layout because processSlot reads slot.layout under the
        // slots lock, which is not held here.
        const auto reason = prepareChecked (*slot.instance, job, "plugin threw while it was prepared", layout);
        // A refused slot keeps its old stamp, so runSlots goes on passing audio through it. Its
        // dry flag tells waitOffline not to wait for a stamp that will not come.
        if (reason.isNotEmpty())
            setDryReason (slot, reason);
        else
        {
            clearDryReason (slot);
            ready.emplace_back (&slot, layout);
        }
    }
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // The generation may have moved while the plug-ins were preparing. Nothing is published
        // then, and the slots stay stale for the newer job.
        if (generationMirror.load() == job.generation)
        {
            // Layouts come first because sizeStaging reads them to find the widest slot. The
            // stamps follow once the staging fits.
            for (auto& [slot, layout] : ready)
                slot->layout = layout;
            sizeStaging (job);
            for (auto& entry : ready)
                entry.first->preparedStamp.store (job.generation);
        }
    }
    // This must come after the stamping, since a slot whose stamp is not current adds nothing to
    // the tail.
    updateTailLength();
    updateLatency();
}

// Returns false when the release could not be posted to the message thread. True does not promise
// that it has finished, because the wait for it is limited.
bool RackChain::release()
{
    std::uint64_t generation;
    {
        const juce::SpinLock::ScopedLockType lock (settingsLock);
        // Moving the generation does two things: a prepare job still queued drops out at its first
        // test, and the slots' stamps become stale for the audio thread.
        generation = ++settings.generation;
        generationMirror.store (generation);
    }
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // If a newer prepare has already moved the generation, its job may have stamped slots in
        // the meantime, and zeroing them here would undo that work.
        if (generationMirror.load() == generation)
            for (auto& slot : slots)
                slot->preparedStamp.store (0);
    }
    return runOnMessageThread ([this, generation] { runReleaseJob (generation); });
}

void RackChain::runReleaseJob (std::uint64_t generation)
{
    if (generationMirror.load() != generation)
        return;
    const UseGuard use (*this);
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // Stamps are zeroed again because ensurePrepared may have stamped a slot with this very
        // generation since release() ran. Taking the lock also waits for a running piece to leave
        // the plug-ins before their resources go.
        for (auto& slot : slots)
            slot->preparedStamp.store (0);
    }
    // Each call is caught separately, so a plug-in that throws does not keep the ones after it
    // from being released.
    for (auto& slot : slots)
        if (slot->instance != nullptr)
            if (const auto thrown = callCatching ([&] { slot->instance->releaseResources(); }))
                logLine (withThrowText (slot->description.name + " threw while it was released", *thrown));
}

// Runs fn at once on the message thread, otherwise posts it and waits a limited time. True means
// that it ran or was posted, false that posting failed.
bool RackChain::runOnMessageThread (std::function<void()> fn)
{
    if (onMessageThread())
    {
        fn();
        return true;
    }
    // The event is shared with the message because the caller may stop waiting and return before
    // the message signals it.
    auto done = std::make_shared<juce::WaitableEvent>();
    // The rack may be destroyed before the message arrives. The message holds its own reference to
    // the flag and reads it before fn touches the rack.
    auto stillAlive = alive;
    const bool posted = juce::MessageManager::callAsync ([fn = std::move (fn), done, stillAlive]
                                                         {
                                                             if (stillAlive->load())
                                                                 fn();
                                                             // Signalled even when fn was skipped, so the caller
                                                             // does not sit out the whole timeout.
                                                             done->signal();
                                                         });
    if (! posted)
        return false;
    // The wait is bounded because the message thread may itself be waiting for the calling thread,
    // and an endless wait would then lock both up.
    done->wait (150);
    return true;
}

//==============================================================================
RackChain::SlotLayout RackChain::prepareInstance (juce::AudioPluginInstance& instance, const Settings& s)
{
    // Preparing may make the plug-in report parameter changes: those are not edits by hand.
    manualEdits.endProgramEdit();
    const bool offline = nonRealtime.load();
    if (instance.isNonRealtime() != offline)
    {
        // A change of mode is made between a release and the preparation below, so the plug-in
        // meets the new mode while it sets itself up.
        instance.releaseResources();
        instance.setNonRealtime (offline);
    }
    // Plug-ins get the piece head rather than the host's own, so that positions are right inside a
    // split block. Without a host play head they get none.
    instance.setPlayHead (hostPlayHead.load() != nullptr ? &pieceHead : nullptr);
    // The base class reports these values through getSampleRate and getBlockSize, which a plug-in
    // may ask for inside prepareToPlay.
    instance.setRateAndBufferSizeDetails (s.sampleRate, s.blockSize);
    instance.prepareToPlay (s.sampleRate, s.blockSize);
    return readLayout (instance);
}

// An empty result means success. If the plug-in throws, layout keeps the value it came with; if
// the layout is refused, it holds the refused one, so callers must test the result before using
// it.
juce::String RackChain::prepareChecked (juce::AudioPluginInstance& instance, const Settings& s, const char* threwText,
                                       SlotLayout& layout)
{
    if (const auto thrown = callCatching ([&] { layout = prepareInstance (instance, s); }))
        return withThrowText (threwText, *thrown);
    return layoutProblem (layout, s.channels);
}

juce::String RackChain::layoutProblem (const SlotLayout& layout, int channels)
{
    // A plug-in needs both a main input and a main output, so an instrument without an input is
    // refused. Counts that differ from the chain's are accepted, because processSlot converts
    // them.
    if (layout.mainIn <= 0 || layout.mainOut <= 0)
        return "plugin cannot be configured for " + juce::String (channels) + "-channel audio (ended up with "
               + layout.text() + ")";
    // A widest count of 31 passes and 32 is refused.
    if (layout.widest() >= hostedChannelLimit + 1)
        return "plugin needs " + juce::String (layout.widest()) + " channels to render, more than the "
               + juce::String (hostedChannelLimit) + " this rack hosts (" + layout.text() + ")";
    return {};
}

juce::String RackChain::setDryReason (Slot& slot, const juce::String& reason)
{
    const auto text = "passes audio through dry: " + reason;
    // The change is noted under the lock and logged after it, so the lock is not held during the
    // log write. Setting the same reason again logs nothing.
    bool changed;
    {
        const juce::SpinLock::ScopedLockType lock (labelsLock);
        changed = slot.dryReason != text;
        slot.dryReason = text;
    }
    slot.dryFlag.store (true);
    if (changed)
        logLine (slot.description.name + " " + text);
    return text;
}

void RackChain::clearDryReason (Slot& slot)
{
    {
        const juce::SpinLock::ScopedLockType lock (labelsLock);
        slot.dryReason.clear();
    }
    slot.dryFlag.store (false);
}

// Leaves the slot prepared for the current settings or marked dry. The test is repeated because
// the settings can move during a preparation: prepared for generation 7 while 8 arrives, the slot
// is prepared again in the next round.
void RackChain::ensurePrepared (Slot& slot)
{
    if (slot.instance == nullptr)
        return;
    for (int round = 0; round < 3; ++round)
    {
        const auto s = currentSettings();
        if (slot.preparedStamp.load() == s.generation)
            return;
        SlotLayout layout;
        // An edit must not throw: a plug-in that throws here passes its audio through dry.
        const auto problem = prepareChecked (*slot.instance, s, "plugin threw while it was prepared", layout);
        if (problem.isNotEmpty())
        {
            setDryReason (slot, problem);
            return;
        }
        clearDryReason (slot);
        slot.layout = layout;
        slot.preparedStamp.store (s.generation);
    }
}

void RackChain::prepareNow()
{
    const auto s = currentSettings();
    const UseGuard use (*this);
    std::vector<std::pair<Slot*, SlotLayout>> ready;
    for (auto& slotPtr : slots)
    {
        auto& slot = *slotPtr;
        // Unlike runPrepareJob, this takes the slots whatever their stamp says.
        if (slot.instance == nullptr)
            continue;
        // Released first, so the instance goes through its whole preparation: a VST3 instance
        // that is merely reset keeps the latency it reported when it was made, before its own
        // preparation set the real one, until a message the render would not wait for.
        slot.instance->releaseResources();
        slot.instance->prepareToPlay (s.sampleRate, s.blockSize);
        const auto layout = readLayout (*slot.instance);
        if (const auto problem = layoutProblem (layout, s.channels); problem.isNotEmpty())
            setDryReason (slot, problem);
        else
            ready.emplace_back (&slot, layout);
    }
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        for (auto& [slot, layout] : ready)
        {
            slot->layout = layout;
            // After a full preparation, a slot that was shut out for invalid output or an
            // exception gets another chance.
            slot->invalidOutput.store (false);
            slot->preparedStamp.store (s.generation);
        }
    }
    updateTailLength();
    updateLatency();
}

// Sets flags and touches no audio state itself. The next pieces empty the delay lines and let gain
// and bypass jump to their targets instead of ramping.
void RackChain::restartProcessing() noexcept
{
    resetDelayLines.store (true);
    gainRampReset.store (true);
    bypassFadeReset.store (true);
    outputGuard.requestFreshStart();
}

// The staging is read by processSlot, so the caller must hold the slots lock and must have stored
// the new layouts. In a stereo chain, a slot whose widest count is 6 gives six channels.
void RackChain::sizeStaging (const Settings& s)
{
    int channels = s.channels;
    for (const auto& slot : slots)
        channels = juce::jmax (channels, slot->layout.widest());
    staging.resize (channels, s.blockSize);
}

//==============================================================================
int RackChain::latencySamples()
{
    // The message thread asks the plug-ins afresh and may swap rings; other threads get the last
    // total published.
    if (onMessageThread())
        return updateLatency();
    return latency.load();
}

// Works in three steps: compare and allocate without the lock, swap under it, free after it. The
// audio thread is thus kept out just for pointer swaps and delay changes.
int RackChain::updateLatency()
{
    const UseGuard use (*this);
    const auto s = currentSettings();
    const int channels = juce::jmax (1, s.channels);
    const int block = juce::jmax (1, s.blockSize);

    // With replaceRing set and ring null, the slot loses its ring, which is how a latency of 0 is
    // carried out.
    struct Change
    {
        Slot* slot;
        int latency;
        bool replaceRing;
        std::unique_ptr<DelayRing> ring;
    };
    std::vector<Change> changes;
    int total = 0;
    for (auto& slotPtr : slots)
    {
        auto& slot = *slotPtr;
        if (slot.instance == nullptr)
            continue;
        const int slotLatency = slotLatencyOf (*slot.instance);
        // Bypassed slots count too, since their audio goes through a ring of the same delay.
        // Switching a bypass therefore leaves the total as it was.
        total += slotLatency;
        const auto* ring = slot.delayRing.get();
        // A ring must hold the delay plus one block: latency 1000 with block 512 needs at least
        // 1512. One of size 2048 can stay when the latency grows to 1500; its delay is simply set
        // anew.
        const bool ringRight = slotLatency == 0
                                   ? ring == nullptr
                                   : ring != nullptr && ring->getNumChannels() >= channels && ring->getMask() > 0
                                         && ring->size() >= slotLatency + block;
        if (slotLatency == slot.latencySamples && ringRight)
            continue;
        Change change { &slot, slotLatency, ! ringRight, nullptr };
        if (! ringRight && slotLatency > 0)
        {
            change.ring = std::make_unique<DelayRing>();
            change.ring->prepare (channels, slotLatency, block);
        }
        changes.push_back (std::move (change));
    }

    std::unique_ptr<DelayRing> freshDry;
    // The dry ring covers the chain's whole latency. Slots of 100 and 28 samples with a block of
    // 512 need 640.
    if (dryRing == nullptr || dryRing->getNumChannels() < channels || dryRing->getMask() == 0
        || dryRing->size() < block + total)
    {
        freshDry = std::make_unique<DelayRing>();
        freshDry->prepare (channels, total, block);
    }

    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        for (auto& change : changes)
        {
            if (change.replaceRing)
                std::swap (change.slot->delayRing, change.ring);
            else if (change.slot->delayRing != nullptr)
                change.slot->delayRing->setDelay (change.latency);
            // Ring and latency change in the same hold because runSlots looks at the ring only
            // when the latency is above 0.
            change.slot->latencySamples = change.latency;
        }
        if (freshDry != nullptr)
            std::swap (dryRing, freshDry);
        else if (dryRing->getDelay() != total)
            dryRing->setDelay (total);
    }
    // Replaced rings are freed below, after the lock, as the changes go out of scope.

    latency.store (total);

    // The miss ring serves pieces that did not get the lock, so it changes hands through atomics
    // instead. Emptying this place frees the old ring and lets feedMissRing take the next one.
    delete retiredMissRing.exchange (nullptr);
    // The ring in use belongs to the audio thread, so the size of the last one handed over is
    // remembered here rather than read from it.
    if (handedMissChannels < channels || handedMissSize < block + total)
    {
        auto* fresh = new DelayRing();
        // Twice the latency leaves room to grow: handed over at a total of 1000, the ring still
        // serves a total of 1500 without another handover.
        fresh->prepare (channels, 2 * total, block);
        handedMissChannels = fresh->getNumChannels();
        handedMissSize = fresh->size();
        // A ring handed over earlier and not yet fetched comes back from the exchange. The audio
        // thread cannot hold it, so it can be deleted here.
        delete newMissRing.exchange (fresh);
    }
    return total;
}

// The slots run in series, so their tails add up. Slots that are empty, bypassed or not prepared
// for the current generation count nothing.
void RackChain::updateTailLength()
{
    const UseGuard use (*this);
    const auto generation = generationMirror.load();
    double sum = 0.0;
    for (auto& slot : slots)
    {
        if (slot->instance == nullptr || slot->bypassed.load() || slot->preparedStamp.load() != generation)
            continue;
        double tail = 0.0;
        if (const auto thrown = callCatching ([&] { tail = slot->instance->getTailLengthSeconds(); }))
        {
            // Asked every timer tick: a plug-in that throws counts no tail and is logged once.
            tail = 0.0;
            if (! std::exchange (slot->tailThrowLogged, true))
                logLine (withThrowText (slot->description.name + " threw while it was asked for its tail length", *thrown));
        }
        // An endless tail counts as 30 seconds, and a negative one or NaN as 0; the test is
        // written negated because NaN fails every comparison. An endless tail followed by one of 4
        // seconds gives 34, stored as 30.
        if (std::isinf (tail))
            tail = 30.0;
        else if (! (tail >= 0.0))
            tail = 0.0;
        sum += juce::jmin (tail, 30.0);
    }
    tailSeconds.store (juce::jmin (sum, 30.0));
}

// Away from the message thread just the pointer is stored, and an instance gets its head when
// prepareInstance next runs for it.
void RackChain::setHostPlayHead (juce::AudioPlayHead* head)
{
    hostPlayHead.store (head);
    if (! onMessageThread())
        return;
    const UseGuard use (*this);
    for (auto& slot : slots)
        if (slot->instance != nullptr)
            slot->instance->setPlayHead (head != nullptr ? &pieceHead : nullptr);
}

// Belongs to the audio path, with the slots lock held. After the bypass path has run, the chain
// rings are left alone because that path kept feeding them, while the slots' rings still hold
// audio from before.
void RackChain::clearDelayLines (bool includeChainRings) noexcept
{
    if (includeChainRings)
    {
        if (dryRing != nullptr)
            dryRing->clear (false);
        if (missRing != nullptr)
            missRing->clear (false);
    }
    for (auto& slot : slots)
        if (slot->delayRing != nullptr)
            slot->delayRing->clear (true);
}
} // namespace morlex
