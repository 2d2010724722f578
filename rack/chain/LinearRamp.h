#pragma once

#include "platform/ApproxEqual.h"

namespace morlex
{
/**
    A value that moves to its target in equal steps over a fixed number of samples.
    Used on the audio thread for gains and fades: no allocation, no locks.
*/
template <typename Value>
class LinearRamp final
{
public:
    /** Sets how many samples later ramps take; a ramp in progress keeps its own pace. */
    void setLength (int samples) noexcept { length = samples > 0 ? samples : 0; }
    int getLength() const noexcept { return length; }

    /** Ends any ramp and holds the value. */
    void jumpTo (Value value) noexcept
    {
        current = target = value;
        samplesLeft = 0;
        step = Value();
    }

    /** Starts a ramp from the current value unless the target is already this value. */
    void setTarget (Value value) noexcept
    {
        if (approximatelyEqual (value, target))
            return;
        restartTowards (value, length);
    }

    /** Starts a ramp of the given length from the current value, even to the same target. */
    void restartTowards (Value value, int samples) noexcept
    {
        if (samples <= 0)
        {
            jumpTo (value);
            return;
        }
        target = value;
        samplesLeft = samples;
        step = (target - current) / (Value) samples;
    }

    bool isRamping() const noexcept { return samplesLeft > 0; }
    Value getCurrent() const noexcept { return current; }
    Value getTarget() const noexcept { return target; }

    Value next() noexcept
    {
        if (samplesLeft <= 0)
            return target;
        if (--samplesLeft == 0)
            current = target;
        else
            current += step;
        return current;
    }

    void skip (int samples) noexcept
    {
        if (samples >= samplesLeft)
        {
            if (samplesLeft > 0)
                current = target;
            samplesLeft = 0;
            return;
        }
        current += step * (Value) samples;
        samplesLeft -= samples;
    }

private:
    Value current {}, target {}, step {};
    int samplesLeft = 0;
    int length = 0;
};
} // namespace morlex
