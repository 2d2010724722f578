/*
 * Spreads a gain change evenly over samples that may span several blocks: headFor works out the
 * step, and each applyRamp uses up part of what remains.
 */
#include "rack/chain/GainRamp.h"

#include "platform/ApproxEqual.h"

#include <cmath>

namespace morlex
{
void GainRamp::setLength (double sampleRate, double seconds) noexcept
{
    rampLength = sampleRate > 0.0 ? juce::jmax (1, (int) std::round (sampleRate * seconds)) : 0;
}

void GainRamp::headFor (float target, int blockLength) noexcept
{
    if (approximatelyEqual (target, targetGain))
        return;
    targetGain = target;
    // A new target in mid-ramp starts from the gain reached so far and takes the full length
    // again.
    const auto length = rampLength > 0 ? rampLength : blockLength;
    remaining = length;
    step = (target - currentGain) / (float) juce::jmax (length, 1);
}

int GainRamp::applyRamp (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto k = juce::jmin (remaining, buffer.getNumSamples());
    // The last part ends on targetGain itself, so rounding in step leaves no error. With 480
    // samples and blocks of 256, the calls cover 256, then 224.
    const auto end = k < remaining ? currentGain + (float) k * step : targetGain;
    buffer.applyGainRamp (0, k, currentGain, end);
    remaining -= k;
    currentGain = end;
    return k;
}

void GainRamp::holdAtUnity() noexcept
{
    currentGain = targetGain = 1.0f;
    step = 0.0f;
    remaining = 0;
}
} // namespace morlex
