/*
 * Fades the output to silence and back for a dip that ends by itself after a time limit. set() and
 * applyTimeLimit() only change atomics; process() turns the flag into a gain ramp that carries on
 * across blocks through currentGain and remaining.
 */
#include "rack/MuteRamp.h"

#include "rack/ApproxEqual.h"

#include <cmath>

namespace morlex
{
void MuteRamp::set (bool down, std::uint32_t nowMs) noexcept
{
    // The time is stored before the flag, so a thread that sees the new dip also sees its start.
    if (down)
        setAtMs.store (nowMs);
    muted.store (down);
}

void MuteRamp::applyTimeLimit (std::uint32_t nowMs) noexcept
{
    // The counter wraps; the difference in uint32 arithmetic stays right across the wrap.
    if (muted.load() && nowMs - setAtMs.load() >= maxDipMs)
        muted.store (false);
}

void MuteRamp::setRampLength (double sampleRate) noexcept
{
    // 8 ms in whole samples, 353 at 44100 Hz; 0 makes process() ramp over one block instead.
    rampLength = sampleRate > 0.0 ? juce::jmax (1, (int) std::round (sampleRate * 0.008)) : 0;
}

void MuteRamp::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto n = buffer.getNumSamples();
    const auto target = muted.load (std::memory_order_relaxed) ? 0.0f : 1.0f;

    if (! approximatelyEqual (target, targetGain))
    {
        targetGain = target;
        const auto length = rampLength > 0 ? rampLength : n;
        remaining = length;
        // Starts from the current gain, so reversing a half-finished fade causes no jump.
        step = (target - currentGain) / (float) juce::jmax (length, 1);
    }

    if (remaining > 0)
    {
        const auto k = juce::jmin (remaining, n);
        const auto end = k < remaining ? currentGain + (float) k * step : targetGain;
        buffer.applyGainRamp (0, k, currentGain, end);
        // The fade ended inside this block: with 384 samples left of 512, the last 128 are
        // silenced here.
        if (k < n && approximatelyEqual (end, 0.0f) && ! buffer.hasBeenCleared())
        {
            if (k == 0)
                buffer.clear();
            else
                for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                    juce::FloatVectorOperations::clear (buffer.getWritePointer (channel, k), n - k);
        }
        remaining -= k;
        currentGain = end;
        return;
    }

    if (approximatelyEqual (currentGain, 0.0f) && ! buffer.hasBeenCleared())
        buffer.clear();
}

void MuteRamp::holdAtUnity() noexcept
{
    currentGain = targetGain = 1.0f;
    step = 0.0f;
    remaining = 0;
}
} // namespace morlex
