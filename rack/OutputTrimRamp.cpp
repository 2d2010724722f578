/*
 * Applies a temporary output gain that glides to each new value and goes back to 0 dB once its
 * reason to stay has passed. set() and applyKeepRule() publish the level through gainDb; process()
 * reads it and ramps across blocks.
 */
#include "rack/OutputTrimRamp.h"

#include "rack/ApproxEqual.h"

#include <cmath>

namespace morlex
{
void OutputTrimRamp::set (float dB, bool keepWhileRackBypassed, std::int64_t toolRevision) noexcept
{
    revisionAtSet = toolRevision;
    keepWhileBypassed = keepWhileRackBypassed;
    active = ! approximatelyEqual (dB, 0.0f);
    // Limited to 12 dB either way, so 20 becomes 12; a value that is not finite becomes 0 dB.
    gainDb.store (std::isfinite (dB) ? juce::jlimit (-12.0f, 12.0f, dB) : 0.0f);
}

void OutputTrimRamp::applyKeepRule (bool rackBypassed, std::int64_t toolRevision) noexcept
{
    if (! active)
        return;
    // One kind of trim lasts as long as the rack is bypassed, the other until the tool revision
    // moves on.
    const auto keep = keepWhileBypassed ? rackBypassed : toolRevision == revisionAtSet;
    if (! keep)
    {
        active = false;
        gainDb.store (0.0f);
    }
}

void OutputTrimRamp::setRampLength (double sampleRate) noexcept
{
    rampLength = sampleRate > 0.0 ? juce::jmax (1, (int) std::round (sampleRate * 0.02)) : 0;
}

void OutputTrimRamp::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto n = buffer.getNumSamples();
    const auto dB = gainDb.load (std::memory_order_relaxed);
    // Decibels to linear gain: -6 gives about 0.501.
    const auto target = dB > -1000.0f ? std::pow (10.0f, dB * 0.05f) : 0.0f;

    // A trim of 0 dB that has settled costs nothing.
    if (approximatelyEqual (target, 1.0f) && approximatelyEqual (currentGain, 1.0f) && remaining == 0)
        return;

    if (! approximatelyEqual (target, targetGain))
    {
        targetGain = target;
        const auto length = rampLength > 0 ? rampLength : n;
        remaining = length;
        step = (target - currentGain) / (float) juce::jmax (length, 1);
    }

    if (remaining > 0)
    {
        const auto k = juce::jmin (remaining, n);
        // The last stretch lands on targetGain itself, so rounding in the steps leaves no offset.
        const auto end = k < remaining ? currentGain + (float) k * step : targetGain;
        buffer.applyGainRamp (0, k, currentGain, end);
        if (k < n)
            buffer.applyGain (k, n - k, end);
        remaining -= k;
        currentGain = end;
        return;
    }

    buffer.applyGain (currentGain);
}

// gainDb keeps its value, so the next process() finds a target other than 1 and ramps there from
// unity.
void OutputTrimRamp::holdAtUnity() noexcept
{
    currentGain = targetGain = 1.0f;
    step = 0.0f;
    remaining = 0;
}
} // namespace morlex
