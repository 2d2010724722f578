#include "measure/capture/SlotTaps.h"

#include "measure/capture/SlotTap.h"
#include "measure/capture/SlotTapWorkers.h"
#include "measure/capture/CaptureThreads.h"
#include "measure/meters/TailAnalysis.h"
#include "rack/chain/RackChain.h"

#include <algorithm>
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

/** Blocks each tap's queue holds: about a third of a second of 512-sample pieces at 48 kHz,
    enough for a worker that was off the processor a moment to catch up. */
constexpr int queuedBlocks = 32;
/** A worker is woken for a tap once this many of its blocks wait: fewer wake-ups, each of
    which costs the rendering thread a system call, and more blocks analysed per claim. */
constexpr int wakeDepth = 4;
} // namespace

int SlotTaps::defaultWorkerCount() noexcept { return CaptureThreads::taps(); }

SlotTaps::SlotTaps (int workerLimit) : maxWorkers (juce::jmax (0, workerLimit)) {}

SlotTaps::~SlotTaps() { workers.reset(); }

void SlotTaps::build (const RackChain& chain, double sampleRate, int channels, double seconds)
{
    workers.reset();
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

    // Pieces are at most the chain's block: a queue place, or the side signal's room, holds one.
    const auto settings = chain.currentSettings();
    const auto blockSamples = juce::jmax (512, settings.blockSize);
    // The message thread never waits for a worker, so there each block is analysed at once.
    const bool spread = maxWorkers > 0 && ! juce::MessageManager::existsAndIsCurrentThread();
    for (auto& tap : taps)
    {
        tap->setMeasuredLength (measuredLength);
        tap->makeQueue (juce::jmax (2, channels, settings.channels), blockSamples, spread ? queuedBlocks : 0);
    }
    if (spread)
    {
        workers = std::make_unique<Workers> (taps, juce::jmin (maxWorkers, (int) taps.size()));
        if (workers->size() == 0)
            workers.reset();
        else if (raiseWanted.load())
            workers->raise();
    }
}

void SlotTaps::addTap (double sampleRate, int channels, double seconds, juce::int64 delay)
{
    const auto clamped = (int) juce::jlimit ((juce::int64) 0, (juce::int64) std::numeric_limits<int>::max(), delay);
    taps.push_back (std::make_unique<Tap> (sampleRate, channels, seconds, clamped));
}

void SlotTaps::offer (Tap& tap, const juce::AudioBuffer<float>& block)
{
    if (workers == nullptr)
    {
        tap.feed (block);
        return;
    }
    if (tap.enqueue (block))
    {
        if (tap.queuedBlocks() == wakeDepth)
            workers->wake();
        return;
    }
    // A full queue, or a block no place holds: this thread catches the tap up itself, in order.
    for (;;)
    {
        if (tap.tryClaim())
        {
            tap.analyseQueued();
            tap.feed (block);
            tap.releaseClaim();
            return;
        }
        if (! helpOnce())
            workers->waitForProgress (1);
    }
}

bool SlotTaps::helpOnce() noexcept
{
    for (auto& tap : taps)
        if (tap->hasQueued() && tap->tryClaim())
        {
            const bool worked = tap->analyseQueued();
            tap->releaseClaim();
            if (worked)
                return true;
        }
    return false;
}

void SlotTaps::finishAnalysis()
{
    if (workers != nullptr)
    {
        // The workers take their share of what is left, this thread the rest.
        workers->wakeAll();
        for (;;)
        {
            if (helpOnce())
                continue;
            if (std::none_of (taps.begin(), taps.end(), [] (const auto& tap) { return tap->hasQueued(); }))
                break;
            workers->waitForProgress (1);
        }
    }
    // Once the workers have stopped, no one else touches a tap.
    workers.reset();
    for (auto& tap : taps)
        tap->analyseQueued();
}

void SlotTaps::stopWorkers() { workers.reset(); }

void SlotTaps::raiseWorkers() noexcept
{
    raiseWanted.store (true);
    if (auto* pool = workers.get())
        pool->raise();
}

int SlotTaps::getWorkerCount() const noexcept { return workers != nullptr ? workers->size() : 0; }

void SlotTaps::tapInput (juce::AudioBuffer<float>& piece)
{
    if (! taps.empty())
        offer (*taps.front(), piece);
}

void SlotTaps::tapSlot (int slotIndex, juce::AudioBuffer<float>& piece)
{
    for (const auto& entry : entries)
        if (entry.slot == slotIndex)
        {
            if (entry.afterTap >= 0 && entry.afterTap < (int) taps.size())
                offer (*taps[(size_t) entry.afterTap], piece);
            return;
        }
}

juce::int64 SlotTaps::getSkipSamples (int tapIndex) const noexcept
{
    return tapIndex >= 0 && tapIndex < (int) taps.size() ? taps[(size_t) tapIndex]->getSkipSamples() : -1;
}

juce::var SlotTaps::report()
{
    finishAnalysis();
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
