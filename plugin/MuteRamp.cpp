#include "plugin/MuteRamp.h"

#include "platform/ApproxEqual.h"

namespace morlex
{
void MuteRamp::set (bool down, std::uint32_t nowMs) noexcept
{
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
    ramp.setLength (sampleRate, 0.008);
}

void MuteRamp::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto n = buffer.getNumSamples();
    ramp.headFor (muted.load (std::memory_order_relaxed) ? 0.0f : 1.0f, n);

    if (ramp.remaining > 0)
    {
        const auto k = ramp.applyRamp (buffer);
        // The ramp reached silence inside the block: the rest of it is silent too.
        if (k < n && approximatelyEqual (ramp.currentGain, 0.0f) && ! buffer.hasBeenCleared())
        {
            if (k == 0)
                buffer.clear();
            else
                for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                    juce::FloatVectorOperations::clear (buffer.getWritePointer (channel, k), n - k);
        }
        return;
    }

    if (approximatelyEqual (ramp.currentGain, 0.0f) && ! buffer.hasBeenCleared())
        buffer.clear();
}

void MuteRamp::holdAtUnity() noexcept
{
    ramp.holdAtUnity();
}
} // namespace morlex
