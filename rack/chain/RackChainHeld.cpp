// Work on one hosted instance while the host keeps playing, and the timer's housekeeping of
// what the audio thread reported: invalid audio and slots that did not fit the staging buffer.
#include "rack/chain/RackChain.h"

#include "catalogue/PluginCalls.h"

#include <utility>

namespace morlex
{
namespace
{
// Measured from the previous incident, not from the first of a run; the same span decides when a
// status text fades.
constexpr std::int64_t incidentWindowMs = 10000;
constexpr int incidentsBeforeBypass = 3;

void logLine (const juce::String& text) { juce::Logger::writeToLog ("[RackChain] " + text); }

bool isVst3 (const RackChain::Slot& slot) { return slot.description.pluginFormatName == "VST3"; }

juce::String incidentNotice (RackChain::Incident incident, bool bypassed)
{
    if (incident == RackChain::Incident::threw)
        return bypassed ? "bypassed: it kept throwing exceptions while it processed audio"
                        : "reset: it threw an exception while it processed audio; that block was silenced";
    return bypassed ? "bypassed: it kept putting out invalid audio (NaN or infinity)"
                    : "reset: it put out invalid audio (NaN or infinity); that block was silenced";
}

/** The text of what the audio thread caught, freed here; the audio thread may store the next one afterwards. */
juce::String takeProcessThrowText (RackChain::Slot& slot)
{
    // The pointer is emptied before the flag is cleared, because a clear flag lets the audio
    // thread store its next exception here. In the other order both threads could touch
    // processException at once.
    const auto thrown = std::exchange (slot.processException, nullptr);
    slot.processThrew.store (false);
    // Rethrowing a null exception_ptr is undefined, so an empty one ends here with an empty text.
    if (thrown == nullptr)
        return {};
    return callCatching ([&] { std::rethrow_exception (thrown); }).value_or (juce::String());
}
} // namespace

juce::String RackChain::withHeldInstance (std::uint64_t instanceId, const std::function<void()>& work)
{
    // Every hosted instance is held, whatever its format: state work must never meet the audio thread.
    HeldInstance hold (*this, instanceId);
    // Both ways out of work run this. The slot is prepared again while it is still held, so the
    // audio thread cannot meet it half prepared; tail and latency follow because work may have
    // changed either.
    const auto finish = [&]
    {
        auto notice = reprepareSlot (instanceId);
        hold.release();
        updateTailLength();
        updateLatency();
        return notice;
    };
    try
    {
        work();
    }
    catch (...)
    {
        // The dry notice is dropped here, since the caller gets the exception instead.
        finish();
        throw;
    }
    return finish();
}

juce::String RackChain::reprepareSlot (std::uint64_t instanceId)
{
    // The slot is used long after the lock is dropped; the guard has it parked rather than
    // destroyed should it leave the chain meanwhile.
    const UseGuard use (*this);
    Slot* slot;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        slot = findSlot (instanceId);
    }
    if (slot == nullptr || slot->instance == nullptr)
        return {};
    // A dry slot is tried again even with an unchanged layout, since the work just done may have
    // cured what kept it dry.
    if (! slot->dryFlag.load() && readLayout (*slot->instance) == slot->layout)
        return {};

    const auto s = currentSettings();
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        // 0 marks the slot as not prepared. The audio thread reads the list only under this lock,
        // so once the store is done it is out of the instance and will not enter it again.
        slot->preparedStamp.store (0);
    }
    SlotLayout layout;
    // Called without the lock: a plug-in may take long to prepare, and the whole rack would pass
    // through dry for that time.
    const auto reason = prepareChecked (*slot->instance, s, "plugin threw while it was prepared for its new layout", layout);
    if (reason.isNotEmpty())
        return setDryReason (*slot, reason);

    clearDryReason (*slot);
    const juce::SpinLock::ScopedLockType lock (slotsLock);
    // The host may have prepared the chain again in the meantime. With s.generation at 7 and the
    // mirror at 8, this layout belongs to outdated settings, so neither it nor the stamp is
    // written.
    if (generationMirror.load() == s.generation)
    {
        slot->layout = layout;
        // Staging is sized before the stamp is set, so the slot rejoins processing only once the
        // buffer has been fitted to its layout.
        sizeStaging (s);
        slot->preparedStamp.store (s.generation);
    }
    return {};
}

bool RackChain::kickInstance (std::uint64_t instanceId, std::uint32_t intervalMs)
{
    // While the host processes, the instance applies its parameter changes in its next block.
    if ((std::uint32_t) (juce::Time::getMillisecondCounter() - lastProcessMs.load()) < intervalMs)
        return false;

    juce::AudioPluginInstance* instance = nullptr;
    int channels = 1;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        if (auto* slot = findSlot (instanceId); slot != nullptr && slot->instance != nullptr && isVst3 (*slot))
        {
            instance = slot->instance.get();
            // The buffer must carry the larger of the total input and output counts, so 2 in and 6
            // out need 6 channels; at least one is kept for an instance that reports none.
            channels = juce::jmax (1, slot->layout.widest());
        }
    }
    if (instance == nullptr)
        return false;

    HeldInstance hold (*this, instanceId);
    juce::AudioBuffer<float> silence (channels, 32);
    silence.clear();
    juce::MidiBuffer noMidi;
    const auto thrown = callCatching ([&] { instance->processBlock (silence, noMidi); });
    hold.release();
    if (thrown)
    {
        logLine (instance->getName() + " threw while it was handed a parameter change");
        return false;
    }
    return true;
}

// Each flagged slot is taken out under the slots lock, reset and prepared without it, then put
// back under it. The incident count then decides whether it is bypassed as well.
std::vector<RackChain::InvalidAudioNotice> RackChain::handleInvalidAudio (std::int64_t nowMs)
{
    invalidServiceStarted.store (true);
    const auto s = currentSettings();
    const auto generation = s.generation;
    const UseGuard use (*this);

    std::vector<InvalidAudioNotice> notices;
    for (auto& slotPtr : slots)
    {
        auto& slot = *slotPtr;
        if (slot.instance == nullptr)
            continue;

        if (! slot.invalidOutput.load())
        {
            // A notice fades 10 s after the last incident, unless the rule's bypass still stands.
            if (slot.statusText.isNotEmpty() && nowMs - slot.lastIncidentMs >= incidentWindowMs
                && ! (slot.guardBypassed && slot.bypassed.load()))
            {
                const juce::SpinLock::ScopedLockType lock (labelsLock);
                slot.statusText.clear();
                slot.guardBypassed = false;
            }
            continue;
        }

        // Both kinds of incident arrive through invalidOutput; processThrew only tells them apart.
        const auto incident = slot.processThrew.load() ? Incident::threw : Incident::invalidAudio;
        if (incident == Incident::threw)
            logLine (withThrowText (slot.description.name + " threw while it processed audio", takeProcessThrowText (slot)));

        // Incidents at 20000, 29000 and 38000 ms count 1, 2 and 3, as each gap is under 10 s; one
        // at 48000 ms starts again at 1.
        const int count = nowMs - slot.lastIncidentMs < incidentWindowMs ? slot.incidentCount + 1 : 1;
        slot.incidentCount = count;
        slot.lastIncidentMs = nowMs;

        bool takenOut = false;
        {
            const juce::SpinLock::ScopedLockType lock (slotsLock);
            // Only a slot that is live in this generation is taken out and prepared again below.
            // Any other is just reset and keeps its stamp.
            if (generation != 0 && slot.preparedStamp.load() == generation)
            {
                slot.preparedStamp.store (0);
                takenOut = true;
            }
        }
        const auto thrown = callCatching ([&]
                                          {
                                              slot.instance->reset();
                                              if (takenOut)
                                                  slot.instance->prepareToPlay (s.sampleRate, s.blockSize);
                                          });
        if (thrown)
            logLine (slot.description.name + " threw while it was reset after invalid audio");
        if (takenOut)
        {
            // Neither dry branch puts the stamp back here; only the last one does, after judging
            // the layout the plug-in reports now.
            if (thrown)
                setDryReason (slot, "the plugin threw while it was reset after putting out invalid audio");
            else if (const auto layout = readLayout (*slot.instance); layoutProblem (layout, s.channels).isNotEmpty())
                setDryReason (slot, layoutProblem (layout, s.channels));
            else
            {
                const juce::SpinLock::ScopedLockType lock (slotsLock);
                slot.layout = layout;
                sizeStaging (s);
                if (generationMirror.load() == generation)
                    slot.preparedStamp.store (generation);
            }
        }

        const bool bypass = count >= incidentsBeforeBypass;
        const auto notice = incidentNotice (incident, bypass);
        if (bypass)
        {
            const juce::SpinLock::ScopedLockType lock (slotsLock);
            slot.bypassed.store (true);
            slot.guardBypassed = true;
        }
        {
            const juce::SpinLock::ScopedLockType lock (labelsLock);
            slot.statusText = notice;
        }
        logLine (slot.description.name + " " + notice);
        slot.invalidOutput.store (false);
        notices.push_back ({ slot.instanceId, slot.description.name, bypass, incident });
    }

    if (! notices.empty())
    {
        // Once for the whole pass, after the last slot has its final bypass state and layout.
        updateTailLength();
        updateLatency();
    }
    return notices;
}

void RackChain::logBypassedSlots()
{
    const auto generation = generationMirror.load();
    // A new preparation may have changed the staging size, so every slot may be logged afresh.
    if (generation != loggedBypassGeneration)
    {
        loggedBypassGeneration = generation;
        loggedBypassBits = 0;
    }
    // Reading and clearing in one step keeps a bit the audio thread sets at the same moment for
    // the next call.
    const auto taken = bypassNeeded.exchange (0);
    // With taken at binary 0110 and 0010 already logged, fresh is 0100 and only slot 2 is logged.
    const auto fresh = taken & ~loggedBypassBits;
    loggedBypassBits |= taken;
    if (fresh == 0)
        return;

    // The sizes are copied out so that the spin lock is not held while text is built and written.
    int stagingChannels, stagingSamples;
    {
        const juce::SpinLock::ScopedLockType lock (slotsLock);
        stagingChannels = staging.getNumChannels();
        stagingSamples = staging.getNumSamples();
    }
    // The index is checked first because shifting a 32-bit value by 32 or more is undefined.
    for (const auto& info : slotInfos())
        if (info.index < 32 && (fresh & (1u << (unsigned) info.index)) != 0)
            logLine ("bypassing " + info.description.name + ": needs " + juce::String (info.layout.widest())
                     + " channels (" + info.layout.text() + "), staging buffer holds " + juce::String (stagingChannels)
                     + " x " + juce::String (stagingSamples)
                     + " samples; the host sent a longer block or a wider layout than it prepared");
}
} // namespace morlex
