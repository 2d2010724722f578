/*
 * Applies the comparison's gain to the output and drops it when its condition ends. The message
 * thread writes a target in dB, and the audio thread turns it into a linear factor for each block
 * and ramps towards it.
 */
#include "plugin/OutputTrimRamp.h"

#include "platform/ApproxEqual.h"

#include <cmath>

namespace morlex
{
void OutputTrimRamp::set (float dB, bool keepWhileRackBypassed, std::int64_t toolRevision) noexcept
{
    revisionAtSet = toolRevision;
    keepWhileBypassed = keepWhileRackBypassed;
    active = ! approximatelyEqual (dB, 0.0f);
    // A NaN would pass through jlimit unchanged, so finiteness is tested first.
    gainDb.store (std::isfinite (dB) ? juce::jlimit (-12.0f, 12.0f, dB) : 0.0f);
}

void OutputTrimRamp::applyKeepRule (bool rackBypassed, std::int64_t toolRevision) noexcept
{
    if (! active)
        return;
    // Set at revision 7 without the bypass flag, the trim goes once the revision is 8; with the
    // flag, revisions don't matter and ending the bypass drops it.
    const auto keep = keepWhileBypassed ? rackBypassed : toolRevision == revisionAtSet;
    if (! keep)
    {
        active = false;
        gainDb.store (0.0f);
    }
}

void OutputTrimRamp::setRampLength (double sampleRate) noexcept
{
    ramp.setLength (sampleRate, 0.02);
}

void OutputTrimRamp::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto n = buffer.getNumSamples();
    const auto dB = gainDb.load (std::memory_order_relaxed);
    // Decibels to a linear factor: -6 dB gives 10^-0.3, about 0.5.
    const auto target = dB > -1000.0f ? std::pow (10.0f, dB * 0.05f) : 0.0f;

    // A trim of 0 dB that has settled costs nothing.
    if (approximatelyEqual (target, 1.0f) && approximatelyEqual (ramp.currentGain, 1.0f) && ramp.remaining == 0)
        return;

    ramp.headFor (target, n);
    if (ramp.remaining > 0)
    {
        const auto k = ramp.applyRamp (buffer);
        // If the ramp ends after 100 of 512 samples, the other 412 take the gain it reached.
        if (k < n)
            buffer.applyGain (k, n - k, ramp.currentGain);
        return;
    }
    buffer.applyGain (ramp.currentGain);
}

void OutputTrimRamp::holdAtUnity() noexcept
{
    ramp.holdAtUnity();
}
} // namespace morlex
