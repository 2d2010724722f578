/*
 * Holds the meters' configuration and the few values shared with the audio thread. Settings change
 * as a whole under the mutex and are handed out as copies, while the switch, the latency and the
 * last input length are atomics, so the push calls never wait for prepare.
 */
#include "measure/Meters.h"

namespace morlex
{
Meters::Meters (int window, double sampleRate, int channels, int phase, bool shouldBeActive)
    : windowSeconds (window), framePhase (phase), active (shouldBeActive)
{
    inputSide = outputSide = sideFor (sampleRate, channels, window);
}

int Meters::nextFramePhase() noexcept
{
    // 613 is odd, so the sequence 0, 613, 1226, 1839, 404 and so on visits all 2048 phases before
    // one repeats.
    static std::atomic<int> counter { 0 };
    // Spread successive racks over the 2048 phases rather than putting them side by side.
    return (counter.fetch_add (1) * 613) & 2047;
}

Meters::SideSettings Meters::sideFor (double sampleRate, int channels, int window)
{
    SideSettings side;
    side.sampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    side.channels = juce::jmax (1, channels);
    const auto seconds = juce::jmax (1, window);
    // At 44100 Hz the hops are 4410 and 2205 samples; the lower limit of 1 keeps a tiny rate from
    // giving an empty hop.
    side.slowHopSize = juce::jmax (1, juce::roundToInt (side.sampleRate * 0.1));
    side.fastHopSize = juce::jmax (1, juce::roundToInt (side.sampleRate * 0.05));
    side.slowHops = seconds * 10;
    side.fastHops = seconds * 20;
    return side;
}

void Meters::prepare (double sampleRate, int channels, int window, bool stagger)
{
    const std::lock_guard<std::mutex> guard (lock);
    windowSeconds = window;
    staggered = stagger;
    inputSide = outputSide = sideFor (sampleRate, channels, window);
}

void Meters::setActive (bool shouldBeActive)
{
    // The lock keeps the switch from changing in the middle of prepare; isActive reads the atomic
    // without it.
    const std::lock_guard<std::mutex> guard (lock);
    active.store (shouldBeActive);
}

void Meters::pushInput (const juce::AudioBuffer<float>& buffer) noexcept
{
    // Relaxed order is enough because the number stands alone and announces no other data.
    lastInputLength.store (buffer.getNumSamples(), std::memory_order_relaxed);
}

void Meters::pushOutput (const juce::AudioBuffer<float>& buffer) noexcept
{
    // The output side will take only blocks as long as the last input block.
    juce::ignoreUnused (buffer);
}

void Meters::setLatencySamples (int samples) noexcept
{
    latencySamples.store (juce::jmax (0, samples));
}

Meters::SideSettings Meters::inputSettings() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return inputSide;
}

Meters::SideSettings Meters::outputSettings() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return outputSide;
}
} // namespace morlex
