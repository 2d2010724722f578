#include "measure/meters/Meters.h"

#include "measure/meters/Analyser.h"
#include "measure/meters/SideWorker.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace morlex
{
Meters::Meters (Feed fedBy, SideThreads sides)
    : input (std::make_unique<Analyser>()), output (std::make_unique<Analyser>()), feed (fedBy), sideThreads (sides),
      framePhase (nextFramePhase())
{
}

Meters::~Meters()
{
    inputWorker.reset();
    outputWorker.reset();
    const juce::SpinLock::ScopedLockType guard (monoLock);
    monoRing.release();
}

bool Meters::sidesDeferred() const noexcept
{
    // Audio-thread meters never look at the workers, which their configuring thread owns.
    return feed == Feed::renderThread && inputWorker != nullptr && ! juce::MessageManager::existsAndIsCurrentThread();
}

void Meters::flushSides()
{
    if (feed != Feed::renderThread)
        return;
    if (inputWorker != nullptr)
        inputWorker->flush();
    if (outputWorker != nullptr)
        outputWorker->flush();
}

int Meters::nextFramePhase() noexcept
{
    static std::atomic<int> counter { 0 };
    // Successive meters step 782 samples back around the hop, in two's complement.
    const auto k = (unsigned int) counter.fetch_add (1);
    return (int) ((k * (unsigned int) -782) & 2047u);
}

Meters::Settings Meters::currentSettings() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return settings;
}

double Meters::getSampleRate() const { return currentSettings().sampleRate; }
int Meters::getChannels() const { return currentSettings().channels; }
int Meters::getWindowSeconds() const { return currentSettings().windowSeconds; }

void Meters::prepare (double sampleRate, int channels, int windowSeconds, bool staggered)
{
    const std::lock_guard<std::mutex> guard (mutex);
    Settings wanted;
    wanted.sampleRate = sampleRate;
    wanted.channels = channels;
    wanted.windowSeconds = windowSeconds;
    wanted.staggered = staggered;
    configureLocked (wanted);
}

void Meters::prepareForCapture (double sampleRate, int channels, double seconds)
{
    const std::lock_guard<std::mutex> guard (mutex);
    Settings wanted;
    wanted.sampleRate = sampleRate;
    wanted.channels = channels;
    wanted.windowSeconds = juce::jmax (1, (int) std::ceil (juce::jlimit (0.0, 1.0e6, seconds) - 1.0e-9));
    wanted.staggered = false;
    wanted.captureMode = true;
    wanted.captureSeconds = seconds;
    configureLocked (wanted);

    // One short-term reading every 0.1 s from 3 s into the clip on.
    const auto readings = (int) std::floor ((juce::jlimit (0.0, 1.0e6, seconds) - 3.0) / 0.1 + 1.0e-6) + 1;
    if (readings > 0)
        for (auto* side : { input.get(), output.get() })
            side->shortTermList().reserve ((size_t) readings);
}

void Meters::configureLocked (const Settings& wanted)
{
    flushSides();
    configured = true;
    clearShortTermLists();
    const auto wasActive = active.exchange (false);

    if (waitForAudioThread (200))
    {
        settings = wanted;
        pending.reset();
        inputGeneration = 0;
        if (wasActive)
        {
            allocate();
            ++generation;
            active = true;
        }
        else if (holdingBuffers)
        {
            releaseAll();
            ++generation;
        }
        else
        {
            ++generation;
        }
        return;
    }

    // The audio thread is still inside: the sides keep measuring with the buffers they have, so
    // the object keeps saying so and takes the new settings at the next chance it gets.
    if (wasActive || holdingBuffers)
        pending = wanted;
    else
        settings = wanted;
    ++generation;
    if (wasActive)
        active = true;
}

void Meters::retryPendingLocked()
{
    if (! pending)
        return;
    flushSides();
    const auto wanted = *pending;
    const auto wasActive = active.exchange (false);
    // A short wait: the last one ran out and the message thread must not stall on every tick.
    if (! waitForAudioThread (20))
    {
        if (wasActive)
            active = true;
        return;
    }
    settings = wanted;
    pending.reset();
    clearShortTermLists();
    inputGeneration = 0;
    if (wasActive)
    {
        allocate();
        active = true;
    }
    else if (holdingBuffers)
    {
        releaseAll();
    }
    ++generation;
}

void Meters::allocate()
{
    if (feed == Feed::renderThread)
    {
        // The side workers outlive a configuration: every caller flushed their queues, and they
        // serve the same sides, so a capture neither starts threads nor waits for any to end.
        if (sideThreads != SideThreads::own)
        {
            inputWorker.reset();
            outputWorker.reset();
        }
        else if (inputWorker == nullptr)
        {
            inputWorker = std::make_unique<SideWorker> (*input);
            outputWorker = std::make_unique<SideWorker> (*output);
        }
    }
    if (pending)
    {
        settings = *pending;
        pending.reset();
    }
    // Both sides take their frames at the same positions (the output's after the latency), so
    // the change between them is read on the same samples.
    const auto phase = settings.staggered ? framePhase : 0;
    const auto drain = feed == Feed::audioThread ? LoudnessQueue::Drain::worker : LoudnessQueue::Drain::feeder;
    input->prepareAll (settings.sampleRate, settings.channels, settings.windowSeconds, phase, drain);
    output->prepareAll (settings.sampleRate, settings.channels, settings.windowSeconds, phase, drain);

    const auto samples = juce::jlimit (0.0, 1.0e9, std::round (4.0 * settings.sampleRate));
    const juce::SpinLock::ScopedLockType guard (monoLock);
    monoWrite = 0;
    if (feed == Feed::renderThread)
    {
        monoRing.release();
        return;
    }
    // Refused pages leave the ring empty: the input is then simply not kept.
    monoRing.assignZeros ((std::size_t) juce::jmax (1.0, samples));
}

void Meters::releaseAll()
{
    if (feed == Feed::renderThread)
    {
        flushSides();
        inputWorker.reset();
        outputWorker.reset();
    }
    input->releaseAll();
    output->releaseAll();
    {
        const juce::SpinLock::ScopedLockType guard (monoLock);
        monoRing.release();
        monoWrite = 0;
    }
    holdingBuffers = false;
    if (pending)
    {
        // Nothing is allocated now, so the waiting settings hold from here on.
        settings = *pending;
        pending.reset();
    }
}

bool Meters::waitForAudioThread (int milliseconds) const
{
    const auto start = std::chrono::steady_clock::now();
    while (audioCallsInProgress.load() != 0)
    {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds (milliseconds))
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

void Meters::clearShortTermLists()
{
    input->shortTermList().clear();
    output->shortTermList().clear();
}

void Meters::setActive (bool shouldBeActive)
{
    const std::lock_guard<std::mutex> guard (mutex);
    flushSides();

    if (! shouldBeActive)
    {
        if (active.load())
        {
            active = false;
            holdingBuffers = true;
            lastWaitTimedOut = false;
        }
        else if (! holdingBuffers)
        {
            return;
        }

        if (waitForAudioThread (nextWaitMs()))
        {
            releaseAll();
        }
        else
        {
            lastWaitTimedOut = true;
            input->getQueue().setWorkerEnabled (false);
            output->getQueue().setWorkerEnabled (false);
        }
        return;
    }

    if (active.load())
    {
        retryPendingLocked();
        return;
    }

    if (configured)
    {
        if (! holdingBuffers)
        {
            allocate();
            ++generation;
        }
        else if (waitForAudioThread (nextWaitMs()))
        {
            releaseAll();
            allocate();
            ++generation;
        }
        else
        {
            // The audio thread is still inside: keep its buffers and start them over.
            input->getQueue().discardQueued();
            output->getQueue().discardQueued();
            input->getSpectrum().restart();
            output->getSpectrum().restart();
            {
                const juce::SpinLock::ScopedLockType monoGuard (monoLock);
                if (! monoRing.empty())
                    std::fill (monoRing.data(), monoRing.data() + monoRing.size(), 0.0f);
                monoWrite = 0;
            }
            holdingBuffers = false;
            input->resetMeasurements();
            output->resetMeasurements();
            ++generation;
            clearShortTermLists();
        }
    }
    lastWaitTimedOut = false;
    input->getQueue().setWorkerEnabled (true);
    output->getQueue().setWorkerEnabled (true);
    active = true;
}

void Meters::reset()
{
    // Serialised with configuration, which may re-allocate what a reset touches.
    const std::lock_guard<std::mutex> guard (mutex);
    flushSides();
    input->resetMeasurements();
    output->resetMeasurements();
    ++generation;
    clearShortTermLists();
}

void Meters::drainBoth()
{
    // Side workers drain after every block they measure.
    if (sidesDeferred())
        return;
    flushSides();
    input->getQueue().drainFifo();
    output->getQueue().drainFifo();
}

void Meters::recordShortTerm (Side side)
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (! settings.captureMode)
        return;
    if (sidesDeferred())
    {
        (side == Side::input ? *inputWorker : *outputWorker).markShortTerm();
        return;
    }
    flushSides();
    auto& analyser = side == Side::input ? *input : *output;
    analyser.getQueue().drainFifo();
    analyser.shortTermList().push_back (analyser.getQueue().readLoudness().shortTerm);
}

void Meters::markJoin (Side side)
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (! settings.captureMode)
        return;
    if (sidesDeferred())
    {
        (side == Side::input ? *inputWorker : *outputWorker).markJoin();
        return;
    }
    flushSides();
    (side == Side::input ? *input : *output).getQueue().markJoin();
}

void Meters::copyRecentMono (std::vector<float>& out, int seconds)
{
    out.clear();
    const auto rate = getSampleRate();
    const auto s = seconds < 1 ? 0 : juce::jmin (seconds, 4);
    const auto want = (std::size_t) juce::jlimit (0.0, 1.0e9, std::round (s * rate));

    const juce::SpinLock::ScopedLockType guard (monoLock);
    if (monoRing.empty())
    {
        out.assign (want, 0.0f);
        return;
    }
    const auto length = monoRing.size();
    const auto count = juce::jmin (want, length);
    out.resize (count);
    const auto* ring = monoRing.data();
    auto from = (monoWrite + length - count) % length;
    for (std::size_t i = 0; i < count; ++i)
    {
        out[i] = ring[from];
        from = (from + 1) % length;
    }
}

void Meters::pushInput (const juce::AudioBuffer<float>& block) noexcept
{
    if (sidesDeferred())
    {
        // Render-fed meters keep no mono ring: the side's own thread measures the block.
        inputPushActive = active.load();
        if (inputPushActive)
        {
            const auto g = generation.load();
            inputGeneration.store (g, std::memory_order_relaxed);
            inputWorker->push (block, g);
        }
        return;
    }
    flushSides();
    audioCallsInProgress.fetch_add (1);
    const auto on = active.load();
    inputPushActive = on;
    if (on)
    {
        const auto g = generation.load();
        inputGeneration.store (g, std::memory_order_relaxed);
        input->process (block, g);

        // One try: a reader copying the ring keeps this block out of it.
        if (monoLock.tryEnter())
        {
            if (! monoRing.empty())
            {
                const auto channels = block.getNumChannels();
                const auto scale = channels > 0 ? 1.0f / (float) channels : 0.0f;
                const auto length = monoRing.size();
                auto* ring = monoRing.data();
                for (int i = 0; i < block.getNumSamples(); ++i)
                {
                    float sum = 0.0f;
                    for (int ch = 0; ch < channels; ++ch)
                        sum += block.getReadPointer (ch)[i];
                    ring[monoWrite] = sum * scale;
                    monoWrite = (monoWrite + 1) % length;
                }
            }
            monoLock.exit();
        }
    }
    audioCallsInProgress.fetch_sub (1);
}

void Meters::pushOutput (const juce::AudioBuffer<float>& block) noexcept
{
    if (! inputPushActive)
        return;
    if (sidesDeferred())
    {
        const auto g = inputGeneration.load (std::memory_order_relaxed);
        if (active.load() && generation.load() == g)
            outputWorker->push (block, g);
        return;
    }
    flushSides();
    audioCallsInProgress.fetch_add (1);
    const auto g = inputGeneration.load (std::memory_order_relaxed);
    // A block whose input push saw another generation is not metered on the output side; its
    // spectrum still counts it, or its frames would fall behind the input's for good.
    if (active.load() && generation.load() == g)
        output->process (block, g);
    else
        output->getSpectrum().skip (block.getNumSamples());
    audioCallsInProgress.fetch_sub (1);
}

void Meters::setLatencySamples (int samples) noexcept
{
    output->setLatencySamples (samples);
}

int Meters::getLatencySamples() const noexcept
{
    return output->getLatencySamples();
}
} // namespace morlex
