#include "measure/capture/SlotTaps.h"

#include "measure/capture/SlotTap.h"
#include "measure/meters/TailAnalysis.h"
#include "rack/chain/RackChain.h"

#include <cmath>
#include <limits>

namespace morlex
{
namespace
{
/** Below this many samples after the chain's latency the windows stay where they are: moving
    them would leave too little to analyse. */
constexpr juce::int64 minimumShiftedLength = 4096;

using Frames = std::vector<Meters::History::Frame>;
constexpr int allFrames = std::numeric_limits<int>::max();
} // namespace

SlotTaps::SlotTaps() = default;
SlotTaps::~SlotTaps() = default;

void SlotTaps::build (const RackChain& chain, double sampleRate, int channels, double seconds)
{
    taps.clear();
    entries.clear();

    const auto rate = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 48000.0;
    const auto length = std::isfinite (seconds) && seconds > 0.0 ? seconds : 0.0;
    addTap (rate, channels, length, 0);

    juce::int64 totalLatency = 0;
    for (const auto& info : chain.slotInfos())
    {
        Entry entry;
        entry.slot = info.index;
        entry.name = info.description.name;
        entry.bypassed = info.bypassed;
        entry.beforeTap = (int) taps.size() - 1;
        int slotLatency = 0;
        if (auto* instance = chain.processorAt (info.index); instance != nullptr && ! info.placeholder)
            slotLatency = RackChain::slotLatencyOf (*instance);
        // A bypassed slot is not measured, but the chain still delays its path by the slot's
        // latency to keep it in time: the taps after it are delayed by as much.
        totalLatency += slotLatency;
        if (! info.bypassed)
        {
            entry.latency = slotLatency;
            addTap (rate, channels, length, totalLatency);
            entry.afterTap = (int) taps.size() - 1;
        }
        entries.push_back (std::move (entry));
    }

    const auto total = (juce::int64) std::llround (length * rate);
    if (total - totalLatency < minimumShiftedLength)
    {
        measuredLength = total;
        for (auto& tap : taps)
            tap->setSkipSamples (0);
    }
    else
        measuredLength = total - totalLatency;

    // Pieces are at most the chain's block; the side buffer grows beyond that only if one is not.
    side.setSize (1, juce::jmax (512, chain.currentSettings().blockSize), false, false, true);
}

void SlotTaps::addTap (double sampleRate, int channels, double seconds, juce::int64 delay)
{
    const auto clamped = (int) juce::jlimit ((juce::int64) 0, (juce::int64) std::numeric_limits<int>::max(), delay);
    taps.push_back (std::make_unique<Tap> (sampleRate, channels, seconds, clamped));
}

void SlotTaps::feed (Tap& tap, const juce::AudioBuffer<float>& block)
{
    if (side.getNumSamples() < block.getNumSamples())
        side.setSize (1, block.getNumSamples(), false, false, true);
    tap.feed (block, measuredLength, side);
}

void SlotTaps::tapInput (juce::AudioBuffer<float>& piece)
{
    if (! taps.empty())
        feed (*taps.front(), piece);
}

void SlotTaps::tapSlot (int slotIndex, juce::AudioBuffer<float>& piece)
{
    for (const auto& entry : entries)
        if (entry.slot == slotIndex)
        {
            if (entry.afterTap >= 0 && entry.afterTap < (int) taps.size())
                feed (*taps[(size_t) entry.afterTap], piece);
            return;
        }
}

juce::int64 SlotTaps::getSkipSamples (int tapIndex) const noexcept
{
    return tapIndex >= 0 && tapIndex < (int) taps.size() ? taps[(size_t) tapIndex]->getSkipSamples() : -1;
}

juce::var SlotTaps::report()
{
    std::vector<NoteEnd> ends;
    if (! taps.empty())
    {
        Frames inputFrames;
        taps.front()->frames (inputFrames, Meters::History::Epoch::any, allFrames);
        ends = noteEnds (inputFrames);
    }

    juce::Array<juce::var> slots;
    for (const auto& entry : entries)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("slot", entry.slot);
        object->setProperty ("name", entry.name);
        object->setProperty ("bypassed", entry.bypassed);
        const bool measured = ! entry.bypassed && entry.afterTap >= 0 && entry.afterTap < (int) taps.size()
                              && entry.beforeTap >= 0 && entry.beforeTap < (int) taps.size();
        if (measured)
        {
            auto& before = *taps[(size_t) entry.beforeTap];
            auto& after = *taps[(size_t) entry.afterTap];
            object->setProperty ("latency_samples", entry.latency);

            Frames beforeAll, afterWindow, beforeWindow;
            before.frames (beforeAll, Meters::History::Epoch::any, allFrames);
            after.frames (afterWindow, Meters::History::Epoch::current, after.windowFrames());
            object->setProperty ("level_change_db", levelChangeJson (levelChange (beforeAll, afterWindow)));

            const auto beforeLoudness = before.integratedLoudness();
            const auto afterLoudness = after.integratedLoudness();
            object->setProperty ("bands_delta_db", bandsDelta (before.spectrumReading().bandsDb, beforeLoudness,
                                                               after.spectrumReading().bandsDb, afterLoudness));
            object->setProperty ("side_bands_delta_db", bandsDelta (before.sideReading().bandsDb, beforeLoudness,
                                                                    after.sideReading().bandsDb, afterLoudness));

            before.frames (beforeWindow, Meters::History::Epoch::current, before.windowFrames());
            object->setProperty ("space_change", spaceChange (tailStats (beforeWindow, ends), tailStats (afterWindow, ends)));
        }
        slots.add (juce::var (object.release()));
    }
    return juce::var (slots);
}
} // namespace morlex
