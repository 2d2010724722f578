/*
 * Follows the louder of the first two channels with a quick and a slow envelope, and writes the
 * stream position of each detected jump into a ring, from which rate() counts those inside the
 * window. prepare() has to come first: while windowSamples is 0, process() and rate() do no work.
 * The envelopes, ring and counters share one spin lock, which process() only tries and the other
 * methods wait for.
 */
#include "measure/meters/OnsetDetector.h"

#include <cmath>

namespace morlex
{
void Meters::OnsetDetector::prepare (double rate, double windowSeconds)
{
    const juce::SpinLock::ScopedLockType guard (lock);
    sampleRate = rate;
    // The upper limit keeps the cast inside the range of an int.
    windowSamples = (int) juce::jlimit (0.0, 2.0e9, std::trunc (windowSeconds * rate));
    fastCoefficient = rate > 0.0 ? (float) std::exp (-1.0 / (rate * 0.002)) : 0.0f;
    slowCoefficient = rate > 0.0 ? (float) std::exp (-1.0 / (rate * 0.1)) : 0.0f;
    fast = slow = 0.0f;
    holdOff = 0;
    samplesSeen = 0;
    // Room for 40 onsets per second of window, where the 50 ms hold-off lets through about 20: a
    // 60 s window gets 2400 places, a 10 s one the minimum of 1024.
    onsets.assign ((size_t) juce::jmax (1024, (int) juce::jmin (1.0e6, 40.0 * windowSeconds)), 0);
    onsetWrite = onsetCount = 0;
}

void Meters::OnsetDetector::release()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    onsets = {};
    onsetWrite = onsetCount = 0;
    windowSamples = 0;
    samplesSeen = 0;
}

void Meters::OnsetDetector::process (const juce::AudioBuffer<float>& block) noexcept
{
    if (! lock.tryEnter())
        return;

    if (windowSamples != 0 && ! onsets.empty())
    {
        const auto n = block.getNumSamples();
        if (block.getNumChannels() > 0)
        {
            const auto* first = block.getReadPointer (0);
            const auto* second = block.getReadPointer (block.getNumChannels() > 1 ? 1 : 0);
            const auto hold = (int) (sampleRate * 0.05);
            for (int i = 0; i < n; ++i)
            {
                auto x = juce::jmax (std::abs (first[i]), std::abs (second[i]));
                if (! std::isfinite (x)) // NaN in the envelopes would end onsets for good
                    x = 0.0f;
                fast = fastCoefficient * fast + (1.0f - fastCoefficient) * x;
                slow = slowCoefficient * slow + (1.0f - slowCoefficient) * x;
                if (holdOff > 0)
                {
                    --holdOff;
                }
                else if (fast > 2.0f * slow + 0.01f)
                {
                    onsets[(size_t) onsetWrite] = samplesSeen + i;
                    onsetWrite = (onsetWrite + 1) % (int) onsets.size();
                    onsetCount = juce::jmin (onsetCount + 1, (int) onsets.size());
                    holdOff = hold;
                }
            }
        }
        // A block without channels still moves the window on.
        samplesSeen += n;
    }
    lock.exit();
}

float Meters::OnsetDetector::rate() const
{
    const juce::SpinLock::ScopedLockType guard (lock);
    if (windowSamples == 0 || samplesSeen == 0)
        return 0.0f;

    // Negative until a whole window has passed, so that every stored onset then counts.
    const auto from = samplesSeen - windowSamples;
    int counted = 0;
    const auto size = (int) onsets.size();
    for (int i = 0; i < onsetCount; ++i)
        if (onsets[(size_t) ((onsetWrite - 1 - i + size) % size)] >= from)
            ++counted;
    // A stream shorter than the window is divided by its own length: 3 onsets in the first 2 s
    // read 1.5.
    const auto seconds = (double) juce::jmin ((juce::int64) windowSamples, samplesSeen) / sampleRate;
    return seconds > 0.0 ? (float) (counted / seconds) : 0.0f;
}

void Meters::OnsetDetector::reset()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    fast = slow = 0.0f;
    holdOff = 0;
    onsetWrite = onsetCount = 0;
    samplesSeen = 0;
}
} // namespace morlex
