// The audio thread's path through the chain. In real time nothing here allocates, waits or
// logs: problems become atomic flags and counters that the message thread reports later.
#include "rack/chain/RackChain.h"

#include "rack/chain/ChainTaps.h"
#include "rack/chain/SampleChecks.h"

#include <cmath>

namespace morlex
{
namespace
{
constexpr int midiStagingBytes = 16384;
constexpr int midiEventOverhead = 6; // time stamp and size stored beside each event's bytes

// The counter is 32 bits wide and wraps after about 49 days. Callers subtract as unsigned 32-bit
// values, which stays right across the wrap: from 4294967290 to 4 is 10 ms.
std::uint32_t tickNow() noexcept { return juce::Time::getMillisecondCounter(); }

/** Puts the piece offset back to 0 however the split block ends (a plug-in may throw). */
struct PieceOffsetReset
{
    std::atomic<int>& offset;
    ~PieceOffsetReset() { offset.store (0); }
};
} // namespace

/**
    The audio thread's hold on the slots lock for one piece: one try in real time; retries in
    1 ms sleeps only when rendering offline. Released on every way out of the piece.
*/
class RackChain::AudioLock final
{
public:
    explicit AudioLock (juce::SpinLock& lock) noexcept : spin (lock) {}
    ~AudioLock() { letGo(); }

    // Returns whether the lock is now held. Call it when it is not: the spin lock is not
    // re-entrant, so a second try by its holder fails.
    bool acquire (bool offline, std::int64_t waitLimitMs) noexcept
    {
        if (spin.tryEnter())
            return held = true;
        if (! offline)
            return false;
        const auto start = tickNow();
        while ((std::int64_t) (std::uint32_t) (tickNow() - start) < waitLimitMs)
        {
            juce::Thread::sleep (1);
            if (spin.tryEnter())
                return held = true;
        }
        return false;
    }

    // May be called repeatedly. waitOffline lets go in the middle of a piece and the destructor
    // calls this again, so the flag decides whether there is anything to release.
    void letGo() noexcept
    {
        if (held)
            spin.exit();
        held = false;
    }

    bool isHeld() const noexcept { return held; }

private:
    juce::SpinLock& spin;
    bool held = false;
};

//==============================================================================
bool RackChain::spreadMonoInput (juce::AudioBuffer<float>& buffer, int inputChannels)
{
    // With one input channel the others hold no input, so channel 0 is copied over them before the
    // buffer is scrubbed.
    if (inputChannels == 1)
        for (int ch = 1; ch < buffer.getNumChannels(); ++ch)
            buffer.copyFrom (ch, 0, buffer, 0, 0, buffer.getNumSamples());
    return samples::scrubNonFinite (buffer);
}

// Accepts 1 in and 1 out, 1 in and 2 out, and 2 in and 2 out. Folding 2 inputs into 1 output is
// refused.
bool RackChain::isSupportedMainLayout (int inputs, int outputs)
{
    return (inputs == 1 || inputs == 2) && (outputs == 1 || outputs == 2) && outputs >= inputs;
}

// Cuts a host block longer than the prepared size into pieces, since plug-ins, staging and rings
// are set up for that size. With 512 prepared, 1200 samples run as 512, 512 and 176.
void RackChain::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, ChainTaps* taps)
{
    lastProcessMs.store (tickNow());
    const int block = preparedBlockSize.load();
    const int total = buffer.getNumSamples();
    if (block <= 0 || total <= block)
    {
        processPiece (buffer, midi, taps);
        return;
    }
    const PieceOffsetReset resetOffset { pieceHead.offset };
    for (int start = 0; start < total; start += block)
    {
        const int length = juce::jmin (block, total - start);
        // The piece is a view into the host's own memory, so processing it changes the buffer in
        // place.
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, length);
        stageMidi (midi, start, length);
        // Set before the piece runs, because a plug-in may ask for the position during its
        // processBlock.
        pieceHead.offset.store (start);
        processPiece (piece, stagedMidi, taps);
    }
}

// Split as in process(), so that each piece fits the delay rings. No plug-in runs here, hence no
// MIDI staging and no position offset.
void RackChain::processBypassed (juce::AudioBuffer<float>& buffer)
{
    const int block = preparedBlockSize.load();
    const int total = buffer.getNumSamples();
    if (block <= 0 || total <= block)
    {
        processBypassedPiece (buffer);
        return;
    }
    for (int start = 0; start < total; start += block)
    {
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start,
                                        juce::jmin (block, total - start));
        processBypassedPiece (piece);
    }
}

void RackChain::stageMidi (const juce::MidiBuffer& midi, int start, int length) noexcept
{
    // The staging storage is reserved once; events that would not fit are dropped, never allocated.
    stagedMidi.clear();
    // Events are moved to the piece's own time. For the piece from 512 to 1023, an event at 700
    // lands at 188 and one at 1024 waits for the next piece.
    for (auto it = midi.findNextSamplePosition (start); it != midi.cend(); ++it)
    {
        const auto event = *it;
        if (event.samplePosition >= start + length)
            break;
        // Stops at the first event that does not fit instead of looking for smaller ones behind
        // it: with 16380 bytes stored, a 3-byte event would need 9 more and ends the piece's MIDI.
        if (stagedMidi.data.size() + event.numBytes + midiEventOverhead > midiStagingBytes)
            break;
        stagedMidi.addEvent (event.data, event.numBytes, event.samplePosition - start);
    }
}

//==============================================================================
void RackChain::processPiece (juce::AudioBuffer<float>& piece, juce::MidiBuffer& midi, ChainTaps* taps)
{
    // The order of a piece is fixed: clean and measure the input, feed the miss ring, run the
    // slots, apply gain and pan, guard the output, and fade to the bypassed signal last.
    const bool offline = nonRealtime.load();
    AudioLock lock (slotsLock);
    lock.acquire (offline, waitLimitMs);
    // The second wait is tried if the first kept the lock. waitOffline may lose it, so the code
    // below asks isHeld again.
    if (lock.isHeld() && offline)
        if (waitOffline (lock, OfflineWait::forPreparation) && invalidServiceStarted.load())
            waitOffline (lock, OfflineWait::forInvalidService);

    // With slot levels on, the input's level pass also finds a sample that is not finite and
    // gives the input's peak: the piece is read once.
    const bool levels = lock.isHeld() && slotLevels.isActive();
    // Travels through runSlots by reference. It goes in as the input's level and comes back as the
    // level behind the last slot.
    SlotLevels::Stats level;
    float inputPeak = 0.0f;
    if (levels)
    {
        level = SlotLevels::measure (piece);
        // A scrub changes samples, so the figures taken before it no longer fit and the piece is
        // measured again.
        if (! level.valid && samples::scrubNonFinite (piece))
            level = SlotLevels::measure (piece);
        inputPeak = level.peak;
    }
    else if (! samples::finitePeak (piece, inputPeak))
    {
        samples::scrubNonFinite (piece);
        inputPeak = samples::peakOf (piece);
    }
    // Fed whether or not the lock was gained, so its history has no gap when a later piece misses
    // the lock. It must come after the scrub and before the slots overwrite the input.
    const bool missFed = feedMissRing (piece);

    bool dryFed = false;
    if (lock.isHeld())
        dryFed = runSlots (piece, midi, taps, levels, level);
    else
    {
        // Without the lock the slots cannot be touched. The piece becomes the input delayed by the
        // chain's latency, which keeps it in time with its neighbours; if the miss ring could not
        // take it, it stays undelayed.
        lockMisses.fetch_add (1);
        if (missFed)
            missRing->readDelayed (piece);
    }

    // At unity gain the slots' last level pass already holds the output's peak.
    const bool untouched = applyGainAndPan (piece);
    // The last level holds the output's peak as long as gain and pan left the samples alone;
    // otherwise the guard has to find the peak itself.
    const bool peakKnown = levels && untouched && level.valid;
    outputGuard.process (piece, inputPeak, latency.load(), peakKnown ? &level.peak : nullptr);
    // Comes after gain, pan and guard, so that the bypassed signal is free of them. In the branch
    // without the lock the ring is read a second time for the same reason: the first copy has been
    // through all three.
    if (lock.isHeld())
        applyBypassFade (piece, dryFed);
    else if (missFed && fullyBypassed())
        missRing->readDelayed (piece); // as with the lock: the bypassed rack is its input, delayed, untouched
}

bool RackChain::fullyBypassed() const noexcept
{
    // The fade belongs to the audio thread; without the lock it stays where the last piece left it.
    return rackBypassed.load() && ! nonRealtime.load() && ! bypassFade.isRamping()
           && bypassFade.getCurrent() >= 1.0f;
}

// The caller must hold the slots lock. The result says whether the dry ring took this piece,
// without which applyBypassFade has nothing to fade to.
bool RackChain::runSlots (juce::AudioBuffer<float>& piece, juce::MidiBuffer& midi, ChainTaps* taps, bool levels,
                          SlotLevels::Stats& level)
{
    if (resetDelayLines.exchange (false))
        clearDelayLines (true);
    else if (bypassPathRan)
    {
        // The slots' rings got nothing while the bypass path ran. Left as they were, they would
        // play audio from before the bypass.
        clearDelayLines (false);
        bypassPathRan = false;
    }

    // Written before the first slot runs, while the piece is still the input.
    const bool dryFed = dryRing != nullptr && dryRing->write (piece);
    if (taps != nullptr)
        taps->tapInput (piece);

    // Read once, so that the slots of one piece are measured against the same generation even if a
    // prepare arrives meanwhile.
    const auto generation = generationMirror.load();
    bool metUnprepared = false;
    for (size_t n = 0; n < slots.size(); ++n)
    {
        auto& slot = *slots[n];
        const bool bypassed = slot.bypassed.load();
        if (levels)
            slotLevels.beginSlot ((int) n, slot.instanceId, bypassed, level);

        auto* ring = slot.latencySamples > 0 ? slot.delayRing.get() : nullptr;
        // The ring is fed even while the plug-in is working, so that a bypass or a failure finds
        // the right past audio in it at once.
        const bool ringFed = ring != nullptr && ring->write (piece);
        bool changed = false, measured = false;

        if (bypassed)
        {
            // A bypassed slot still delays by its plug-in's latency, which keeps the chain's total
            // unchanged. With a latency of 0 there is no ring and the piece passes as it is.
            if (ringFed)
                ring->readDelayed (piece), changed = true;
        }
        else if (slot.instance != nullptr && slot.preparedStamp.load() == generation && ! slot.invalidOutput.load())
        {
            // True means the piece now holds the slot's result, which is silence if the plug-in
            // threw. False means the plug-in was not run.
            if (processSlot (slot, piece, midi))
            {
                // With levels on, one pass both measures and finds non-finite output.
                bool invalid;
                if (levels)
                {
                    level = SlotLevels::measure (piece);
                    invalid = ! level.valid && samples::containsNonFinite (piece);
                }
                else
                    invalid = samples::containsNonFinite (piece);
                if (invalid)
                {
                    // This piece becomes silence so that the bad samples do not reach the next
                    // slot. From the next piece on the flag makes runSlots pass audio through
                    // instead.
                    piece.clear();
                    slot.invalidOutput.store (true);
                    nonFiniteOutputs.fetch_add (1);
                    if (levels)
                        level = SlotLevels::measure (piece);
                }
                // The level is already current here, so the measurement at the end of the loop is
                // not repeated.
                changed = measured = levels;
            }
            else
            {
                // One bit stands for each slot position: slot 3 sets the value 8.
                bypassNeeded.fetch_or (1u << (unsigned) n);
                if (ringFed)
                    ring->readDelayed (piece), changed = true;
            }
        }
        else
        {
            if (ringFed)
                ring->readDelayed (piece), changed = true;
            // A slot shut out for invalid output has its own counters and is not reported as
            // unprepared too.
            if (slot.instance != nullptr && ! slot.invalidOutput.load())
                metUnprepared = true;
        }

        if (! bypassed && taps != nullptr)
            taps->tapSlot ((int) n, piece);
        if (levels)
        {
            // A slot that changed nothing hands its input level on, which saves reading the piece
            // again.
            if (changed && ! measured)
                level = SlotLevels::measure (piece);
            slotLevels.endSlot ((int) n, level);
        }
    }

    if (metUnprepared)
        unpreparedPieces.fetch_add (1);
    // Counts the seconds that went through the slots: 480 samples at 48000 add 0.01. Pieces that
    // missed the lock are not included.
    if (const double rate = rampRate.load(); rate > 0.0)
        played.store (played.load() + piece.getNumSamples() / rate);
    return dryFed;
}

// Returns false with the piece untouched when the staging is too small for the layout or the
// piece, and the caller then uses the slot's delay ring.
bool RackChain::processSlot (Slot& slot, juce::AudioBuffer<float>& piece, juce::MidiBuffer& midi)
{
    const auto& layout = slot.layout;
    const int wide = layout.widest();
    const int channels = piece.getNumChannels();
    const int n = piece.getNumSamples();

    // The plug-in works directly on the piece when its channel counts all match. A wider layout
    // needs the staging even if its main buses match, because it expects more channels than the
    // piece has.
    if (wide == channels && layout.mainIn == channels && layout.mainOut == channels)
    {
        // A plug-in that threw may have written part of its output, so the piece is silenced
        // rather than kept.
        if (! callProcessBlock (slot, piece, midi))
            piece.clear();
    }
    else if (wide <= staging.getNumChannels() && n <= staging.getNumSamples())
    {
        // The instance gets its own channel count: the block's first channels in, the rest quiet.
        auto view = staging.view (wide, n);
        const int inputs = juce::jmin (wide, layout.mainIn);
        const int copied = juce::jmin (inputs, channels);
        for (int ch = 0; ch < copied; ++ch)
            view.copyFrom (ch, 0, piece, ch, 0, n);
        // Missing inputs repeat the last channel there is. A mono piece into a plug-in with two
        // inputs gives copied = 1, so channel 1 gets channel 0 again instead of silence.
        for (int ch = copied; ch < inputs; ++ch)
        {
            if (copied == 0)
                view.clear (ch, 0, n);
            else
                view.copyFrom (ch, 0, piece, copied - 1, 0, n);
        }
        // The staging is shared by the slots, so channels beyond the main input could still hold
        // another plug-in's audio.
        for (int ch = inputs; ch < wide; ++ch)
            view.clear (ch, 0, n);

        if (! callProcessBlock (slot, view, midi))
        {
            piece.clear();
            return true;
        }

        // Channels of the piece beyond the plug-in's outputs keep what they held, except after a
        // mono output, which is spread over them below.
        const int back = juce::jmin (layout.mainOut, channels);
        for (int ch = 0; ch < back; ++ch)
            piece.copyFrom (ch, 0, view, ch, 0, n);
        if (layout.mainOut == 1)
            for (int ch = 1; ch < channels; ++ch)
                piece.copyFrom (ch, 0, view, 0, 0, n);
    }
    else
        return false;
    return true;
}

bool RackChain::callProcessBlock (Slot& slot, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    // The try costs nothing until a plug-in throws. What it threw is kept for the timer, so the
    // exception is freed on the message thread; the slot then waits for the invalid-audio rule.
    try
    {
        slot.instance->processBlock (buffer, midi);
        return true;
    }
    catch (...)
    {
        // The first exception is the one kept. It is written before the flag is stored, so a
        // thread that sees the flag finds it complete; while the flag stays set, later throws
        // leave it alone.
        if (! slot.processThrew.load())
        {
            slot.processException = std::current_exception();
            slot.processThrew.store (true);
        }
        processExceptions.fetch_add (1);
        slot.invalidOutput.store (true);
        return false;
    }
}

// Works without the slots lock: the audio thread owns missRing and new rings arrive through
// atomics. False means this piece has no delayed copy to fall back on.
bool RackChain::feedMissRing (const juce::AudioBuffer<float>& piece) noexcept
{
    // A new ring is taken when the place for the old one is empty. Otherwise the old ring would
    // have to be freed here, on the audio thread; it waits in that place for updateLatency to
    // delete it.
    if (retiredMissRing.load() == nullptr)
        if (auto* fresh = newMissRing.exchange (nullptr))
        {
            retiredMissRing.store (missRing);
            missRing = fresh;
        }
    if (missRing == nullptr)
        return false;
    const int chainLatency = juce::jmax (0, latency.load());
    // A ring too small for latency plus piece is left unused until a larger one arrives: 1000
    // samples of latency and a piece of 512 need 1512.
    if (missRing->getNumChannels() < juce::jmax (1, piece.getNumChannels()) || missRing->getMask() <= 0
        || missRing->size() < chainLatency + juce::jmax (1, piece.getNumSamples()))
        return false;
    // Set for each piece because the latency may have changed since the last one, and because the
    // ring was prepared with a longer delay.
    missRing->setDelay (chainLatency);
    return missRing->write (piece);
}

// Returns true when the samples are unchanged, meaning no ramp ran and the gains used were exactly
// 1.
bool RackChain::applyGainAndPan (juce::AudioBuffer<float>& piece) noexcept
{
    const int channels = piece.getNumChannels();
    const float gainDbNow = outputGainDb.load(), panNow = outputPan.load();
    auto& gains = outputGains;
    // The same gain and pan as the last piece give the same gains: no power or sines again.
    if (! (gainDbNow == gains.gainDb && panNow == gains.pan && (channels >= 2) == gains.stereo))
    {
        const double gainDb = gainDbNow;
        // At -100 dB and below the output is silent instead of very quiet. -20 dB gives 0.1.
        const double gain = gainDb > -100.0 ? std::pow (10.0, gainDb * 0.05) : 0.0;
        gains.left = gains.right = gain;
        if (channels >= 2)
        {
            // A constant-power pan, scaled so that the centre is unity. Pan -1 gives angle 0, so
            // left is 1.414 and right 0; pan 0 gives 45 degrees and 1 on both sides.
            const double angle = ((double) panNow + 1.0) * 0.25 * juce::MathConstants<double>::pi;
            gains.left = std::cos (angle) * juce::MathConstants<double>::sqrt2 * gain;
            gains.right = std::sin (angle) * juce::MathConstants<double>::sqrt2 * gain;
        }
        gains.gainDb = gainDbNow;
        gains.pan = panNow;
        gains.stereo = channels >= 2;
    }
    const double left = gains.left, right = gains.right;
    if (gainRampReset.exchange (false))
    {
        // The ramps last 20 ms, which is 960 samples at 48000. After a reset they start at their
        // targets, so the first piece does not slide in from an old gain.
        const int length = (int) std::floor (rampRate.load() * 0.02);
        leftRamp.setLength (length);
        rightRamp.setLength (length);
        leftRamp.jumpTo (left);
        rightRamp.jumpTo (right);
    }

    bool untouched = true;
    const auto apply = [&piece, &untouched] (LinearRamp<double>& ramp, int ch)
    {
        if (ramp.isRamping())
        {
            float* data = piece.getWritePointer (ch);
            for (int i = 0; i < piece.getNumSamples(); ++i)
                data[i] = (float) (data[i] * ramp.next());
            untouched = false;
        }
        else if (! piece.hasBeenCleared())
        {
            // The centre pan's gain may miss 1 by a rounding error in double. As a float it is
            // exactly 1, which the comparison below relies on.
            const auto gain = (float) ramp.getCurrent();
            piece.applyGain (ch, 0, piece.getNumSamples(), gain);
            untouched = untouched && gain == 1.0f;
        }
    };
    if (channels >= 1)
    {
        leftRamp.setTarget (left);
        apply (leftRamp, 0);
    }
    // Left and right gains go to the first two channels; further channels keep their level. A mono
    // piece gets the plain gain without pan.
    if (channels >= 2)
    {
        rightRamp.setTarget (right);
        apply (rightRamp, 1);
    }
    return untouched;
}

void RackChain::applyBypassFade (juce::AudioBuffer<float>& piece, bool dryFed) noexcept
{
    // Offline renders ignore the rack bypass.
    const float target = rackBypassed.load() && ! nonRealtime.load() ? 1.0f : 0.0f;
    // After a reset the fade jumps, so playback starts fully bypassed or fully active rather than
    // with a fade.
    if (bypassFadeReset.exchange (false))
    {
        bypassFade.setLength ((int) std::floor (rampRate.load() * 0.02));
        bypassFade.jumpTo (target);
    }
    bypassFade.setTarget (target);

    const int n = piece.getNumSamples();
    // Read before the loop, because the fade can end inside it and that piece must not be
    // overwritten by the dry input below.
    const bool fading = bypassFade.isRamping();
    if (fading)
    {
        if (dryFed)
        {
            const int channels = juce::jmin (dryRing->channelsWritten(), piece.getNumChannels());
            float* const* out = piece.getArrayOfWritePointers();
            for (int i = 0; i < n; ++i)
            {
                // One fade value serves all channels of a sample, so they stay in step. With f =
                // 0.25, an output of 0.8 and a dry 0.4 give 0.7.
                const float f = bypassFade.next();
                for (int ch = 0; ch < channels; ++ch)
                    out[ch][i] += (dryRing->delayedSample (ch, i) - out[ch][i]) * f;
            }
        }
        else
            bypassFade.skip (n);
    }
    // Once the fade has ended the piece is the dry input; a piece in which it ended keeps its fade.
    if (! fading && bypassFade.getCurrent() >= 1.0f && dryFed)
        dryRing->readDelayed (piece);
}

// Turns the piece into the input delayed by the chain's latency, without running a plug-in. Both
// chain rings are fed where possible, so that switching back to process() finds their history
// unbroken.
void RackChain::processBypassedPiece (juce::AudioBuffer<float>& piece)
{
    AudioLock lock (slotsLock);
    lock.acquire (nonRealtime.load(), waitLimitMs);
    const bool missFed = feedMissRing (piece);
    if (lock.isHeld())
    {
        if (resetDelayLines.exchange (false))
            clearDelayLines (true);
        // Tells runSlots that the slots' own rings missed this audio and must be emptied before
        // they are used again.
        bypassPathRan = true;
        if (dryRing != nullptr && dryRing->write (piece))
            dryRing->readDelayed (piece);
        return;
    }
    lockMisses.fetch_add (1);
    if (missFed)
        missRing->readDelayed (piece);
}

//==============================================================================
bool RackChain::waitOffline (AudioLock& lock, OfflineWait wait)
{
    // Each kind of wait gives up once per occasion: per generation, or per incident count.
    auto& gaveUpAt = wait == OfflineWait::forPreparation ? gaveUpGeneration : gaveUpInvalidCount;
    // The caller must hold the lock. Returns true with the lock still held, whether the wait
    // succeeded or was given up, and false when the lock could not be taken back.
    const auto start = tickNow();
    for (;;)
    {
        const auto generation = generationMirror.load();
        // Having given up at generation 7, later pieces of that generation do not wait again,
        // while generation 8 gets a fresh wait. For invalid output, a higher incident count does
        // the same.
        const auto occasion = wait == OfflineWait::forPreparation ? generation
                                                                  : nonFiniteOutputs.load() + processExceptions.load();
        bool waiting = false;
        for (const auto& slot : slots)
        {
            const bool live = slot->instance != nullptr && ! slot->bypassed.load();
            // A slot marked dry was refused and will not get this generation's stamp, so waiting
            // for it would use up the whole limit.
            if (wait == OfflineWait::forPreparation)
                waiting = live && ! slot->dryFlag.load() && slot->preparedStamp.load() != generation;
            else
                waiting = live && slot->invalidOutput.load();
            if (waiting)
                break;
        }
        // On the message thread a wait would be in vain, since it would hold up the very thread
        // that does the preparing.
        if (! waiting || gaveUpAt == occasion || juce::MessageManager::existsAndIsCurrentThread())
            return true;
        if ((std::int64_t) (std::uint32_t) (tickNow() - start) >= waitLimitMs)
        {
            gaveUpAt = occasion;
            return true;
        }
        // The message thread needs this lock to publish its stamps. Sleeping with it held would
        // make each side wait for the other. The slots may change meanwhile, so the loop looks at
        // them afresh.
        lock.letGo();
        juce::Thread::sleep (1);
        if (! lock.acquire (true, waitLimitMs))
            return false;
    }
}

//==============================================================================
juce::Optional<juce::AudioPlayHead::PositionInfo> RackChain::PieceHead::getPosition() const
{
    // The host reports the position of its whole block. For later pieces of a split block the
    // offset is added, so that a plug-in does not see the same time twice.
    auto* head = host.load();
    if (head == nullptr)
        return {};
    auto position = head->getPosition();
    const int d = offset.load();
    if (! position.hasValue() || d == 0)
        return position;
    // The rate is taken as at least 1, which rules out a division by zero.
    const double seconds = d / juce::jmax (rate.load(), 1.0);
    if (const auto samples = position->getTimeInSamples())
        position->setTimeInSamples (*samples + d);
    if (const auto time = position->getTimeInSeconds())
        position->setTimeInSeconds (*time + seconds);
    const auto ppq = position->getPpqPosition();
    const auto bpm = position->getBpm();
    // The musical position can be moved when the tempo is known too. At 120 bpm, an offset of
    // 24000 samples at 48000 is 0.5 seconds and adds 1 quarter note.
    if (ppq.hasValue() && bpm.hasValue())
        position->setPpqPosition (*ppq + *bpm * seconds / 60.0);
    return position;
}

bool RackChain::PieceHead::canControlTransport()
{
    // The pointer is loaded once into a local, so the null test and the call use the same head
    // even if the host changes it in between. The transport calls below do likewise and do nothing
    // without a head.
    auto* head = host.load();
    return head != nullptr && head->canControlTransport();
}

void RackChain::PieceHead::transportPlay (bool shouldStartPlaying)
{
    if (auto* head = host.load())
        head->transportPlay (shouldStartPlaying);
}

void RackChain::PieceHead::transportRecord (bool shouldStartRecording)
{
    if (auto* head = host.load())
        head->transportRecord (shouldStartRecording);
}

void RackChain::PieceHead::transportRewind()
{
    if (auto* head = host.load())
        head->transportRewind();
}
} // namespace morlex
