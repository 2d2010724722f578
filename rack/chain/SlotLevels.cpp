/*
 * Accumulates the signal power and peak entering and leaving each slot of a chain and turns them
 * into a report in decibels. For each block the audio thread calls isActive, which fixes the
 * generation the block belongs to, then brackets a slot with beginSlot and endSlot, passing them
 * results from measure. The totals sit in atomic entries that report copies through readEntry
 * without taking a lock. A generation counter marks the measuring window: raising it makes older
 * entries stale, and the audio thread empties each one when it next begins that slot.
 */
#include "rack/chain/SlotLevels.h"

#include "rack/chain/RackChain.h"
#include "rack/chain/SampleChecks.h"

#include <cmath>

namespace morlex
{
namespace
{
constexpr double floorDb = -120.0;

// Mean power in dB, so the factor is 10: a sum of 25 over 100 samples is 0.25, about -6.02 dB.
// Silence and an empty window give the floor, which also keeps log10 away from zero.
double powerDb (double sum, std::uint64_t samples)
{
    if (sum <= 0.0 || samples == 0)
        return floorDb;
    return juce::jmax (floorDb, 10.0 * std::log10 (sum / (double) samples));
}

// Amplitude rather than power, so the factor is 20: a peak of 0.5 is about -6.02 dB, on the same
// scale as powerDb.
double peakDb (float peak)
{
    if (peak <= 0.0f)
        return floorDb;
    return juce::jmax (floorDb, 20.0 * std::log10 ((double) peak));
}

template <typename Value>
void addTo (std::atomic<Value>& target, Value amount) noexcept
{
    // Only the audio thread writes an entry, so a load and a store do not lose updates.
    target.store (target.load (std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

void raiseTo (std::atomic<float>& target, float value) noexcept
{
    if (value > target.load (std::memory_order_relaxed))
        target.store (value, std::memory_order_relaxed);
}
} // namespace

bool SlotLevels::isActive() noexcept
{
    if (! active.load (std::memory_order_relaxed))
        return false;
    // Held for the whole block, so a restart from another thread in mid-block takes effect only at
    // the next call, not between beginSlot and endSlot.
    blockGeneration = generation.load (std::memory_order_acquire);
    return true;
}

SlotLevels::Stats SlotLevels::measure (const juce::AudioBuffer<float>& buffer) noexcept
{
    Stats stats;
    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    stats.frames = n;
    // Counted over all channels: 512 stereo frames are 1024 samples. Power is averaged over
    // samples, while the window's length comes from frames.
    stats.samples = n * channels;
    if (buffer.hasBeenCleared())
        return stats;

    double sum = 0.0;
    float peak = 0.0f;
    samples::sumSquaresAndPeak (buffer, sum, peak);
    stats.sumSquares = sum;
    stats.peak = peak;
    stats.valid = std::isfinite (stats.sumSquares);
    return stats;
}

void SlotLevels::empty (Entry& entry, std::uint64_t instanceId, bool bypassed) noexcept
{
    entry.inSum.store (0.0, std::memory_order_relaxed);
    entry.outSum.store (0.0, std::memory_order_relaxed);
    entry.inPeak.store (0.0f, std::memory_order_relaxed);
    entry.outPeak.store (0.0f, std::memory_order_relaxed);
    entry.inFrames.store (0, std::memory_order_relaxed);
    entry.inSamples.store (0, std::memory_order_relaxed);
    entry.outBlocks.store (0, std::memory_order_relaxed);
    entry.instanceId.store (instanceId, std::memory_order_relaxed);
    entry.bypassed.store (bypassed, std::memory_order_relaxed);
    // Stored last with release order: a reader that sees a new generation here also sees the
    // zeroed totals above.
    entry.generation.store (blockGeneration, std::memory_order_release);
}

void SlotLevels::beginSlot (int index, std::uint64_t instanceId, bool bypassed, const Stats& in) noexcept
{
    if (index < 0 || index >= maxSlots)
        return;
    // The range check must come first, and maxSlots may not exceed 32, or this shift is undefined.
    const auto bit = 1u << (unsigned) index;
    invalidInputMask &= ~bit;
    auto& entry = entries[(size_t) index];
    // Totals may only mix blocks of one window, one instance and one bypass state; a change in any
    // of them starts the entry afresh, as does a non-finite input.
    if (entry.generation.load (std::memory_order_relaxed) != blockGeneration
        || entry.instanceId.load (std::memory_order_relaxed) != instanceId
        || entry.bypassed.load (std::memory_order_relaxed) != bypassed || ! in.valid)
        empty (entry, instanceId, bypassed);

    if (! in.valid)
    {
        // Tells endSlot to skip this block, so that no output is added without its input.
        invalidInputMask |= bit;
        return;
    }
    addTo (entry.inSum, in.sumSquares);
    raiseTo (entry.inPeak, in.peak);
    addTo (entry.inFrames, (std::uint64_t) in.frames);
    addTo (entry.inSamples, (std::uint64_t) in.samples);
}

void SlotLevels::endSlot (int index, const Stats& out) noexcept
{
    if (index < 0 || index >= maxSlots || (invalidInputMask & (1u << (unsigned) index)) != 0)
        return;
    auto& entry = entries[(size_t) index];
    if (! out.valid)
    {
        // The input of this block is already in the totals and cannot be taken out alone, so the
        // whole entry starts over.
        empty (entry, entry.instanceId.load (std::memory_order_relaxed), entry.bypassed.load (std::memory_order_relaxed));
        return;
    }
    addTo (entry.outSum, out.sumSquares);
    raiseTo (entry.outPeak, out.peak);
    addTo (entry.outBlocks, (std::int64_t) 1);
}

void SlotLevels::prepare (double rate) noexcept
{
    // The fallback keeps the division by the rate in report away from zero.
    sampleRate.store (rate > 0.0 ? rate : 48000.0);
    restart();
}

// Touches no entry, since those belong to the audio thread; they merely stop matching the current
// generation.
void SlotLevels::restart() noexcept { generation.fetch_add (1, std::memory_order_acq_rel); }

void SlotLevels::setActive (bool shouldBeActive) noexcept
{
    // Only the change from inactive to active opens a new window; repeating true keeps the running
    // one. Restarting before the flag is set means that report, once it sees the flag, rejects
    // entries from before the pause.
    if (shouldBeActive && ! active.load())
        restart();
    active.store (shouldBeActive);
}

// The index is not checked here, so the caller must do it. The copy is usable only when this
// returns true.
bool SlotLevels::readEntry (int index, EntryCopy& copy) const noexcept
{
    const auto& entry = entries[(size_t) index];
    const int current = generation.load (std::memory_order_acquire);
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int before = entry.generation.load (std::memory_order_acquire);
        // An entry from another window is given up at once; 0 is never accepted as a generation
        // and just uses up an attempt.
        if (before != 0 && before != current)
            return false;
        copy.generation = before;
        copy.instanceId = entry.instanceId.load (std::memory_order_relaxed);
        copy.bypassed = entry.bypassed.load (std::memory_order_relaxed);
        copy.inSum = entry.inSum.load (std::memory_order_relaxed);
        copy.outSum = entry.outSum.load (std::memory_order_relaxed);
        copy.inPeak = entry.inPeak.load (std::memory_order_relaxed);
        copy.outPeak = entry.outPeak.load (std::memory_order_relaxed);
        copy.inFrames = entry.inFrames.load (std::memory_order_relaxed);
        copy.inSamples = entry.inSamples.load (std::memory_order_relaxed);
        copy.outBlocks = entry.outBlocks.load (std::memory_order_relaxed);
        const int after = entry.generation.load (std::memory_order_acquire);
        if (before != 0 && after == before)
            return true;
    }
    return false;
}

juce::var SlotLevels::report (RackChain& chain) const
{
    juce::Array<juce::var> slots;
    const double rate = sampleRate.load();
    for (const auto& info : chain.slotInfos())
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("slot", info.index);
        object->setProperty ("name", info.description.name);
        object->setProperty ("bypassed", info.bypassed);
        auto* instance = chain.processorAt (info.index);
        object->setProperty ("latency_samples", instance != nullptr ? RackChain::slotLatencyOf (*instance) : 0);

        EntryCopy e;
        // The order matters: the index is checked before readEntry uses it, and e is looked at
        // only after a successful copy. The generation is compared again in case a restart came
        // during the copy, and at least one finished output block is required.
        const bool usable = active.load() && info.index >= 0 && info.index < maxSlots && readEntry (info.index, e)
                            && e.generation == generation.load() && e.instanceId == info.instanceId
                            && e.bypassed == info.bypassed && e.inFrames >= 1 && e.outBlocks >= 1;
        if (! usable)
        {
            object->setProperty ("window_s", 0);
            for (auto* key : { "rms_in_db", "rms_out_db", "rms_change_db", "peak_in_db", "peak_out_db",
                               "peak_change_db", "crest_in_db", "crest_out_db" })
                object->setProperty (key, juce::var());
            // The var takes over the reference-counted object, so both paths through the loop must
            // reach such an add.
            slots.add (juce::var (object));
            continue;
        }

        const double rmsIn = powerDb (e.inSum, e.inSamples);
        // Entries keep no output sample count, so the input's is used; this relies on both buffers
        // of a slot having the same size.
        const double rmsOut = powerDb (e.outSum, e.inSamples);
        const double peakIn = peakDb (e.inPeak);
        const double peakOut = peakDb (e.outPeak);
        const auto change = [&] (double in, double out) -> juce::var
        {
            if (info.bypassed)
                return 0.0;
            // A rise from silence has no meaningful size, so it stays an empty value; otherwise
            // -20 dB in and -14 dB out give 6.
            if (in <= floorDb)
                return {};
            return out - in;
        };
        object->setProperty ("window_s", (double) e.inFrames / rate);
        object->setProperty ("rms_in_db", rmsIn);
        object->setProperty ("rms_out_db", rmsOut);
        object->setProperty ("rms_change_db", change (rmsIn, rmsOut));
        object->setProperty ("peak_in_db", peakIn);
        object->setProperty ("peak_out_db", peakOut);
        object->setProperty ("peak_change_db", change (peakIn, peakOut));
        // Peak over RMS: -6.02 and -9.03 dB give 3.01. Rounding could push a constant signal just
        // below 0, hence the clamp.
        object->setProperty ("crest_in_db", peakIn > floorDb ? juce::jmax (0.0, peakIn - rmsIn) : 0.0);
        object->setProperty ("crest_out_db", peakOut > floorDb ? juce::jmax (0.0, peakOut - rmsOut) : 0.0);
        slots.add (juce::var (object));
    }
    return slots;
}
} // namespace morlex
