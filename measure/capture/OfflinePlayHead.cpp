/*
 * Answers a plug-in's position query from values stored between blocks. followClip stores a clip's
 * host position and raises followingClip; setTempoAndRate and setSamplePosition lower it, and
 * getPosition then works the position out from the sample count, rate and tempo. samplePosition
 * and playing serve both modes.
 */
#include "measure/capture/OfflinePlayHead.h"

#include "rack/chain/Clip.h"

#include <algorithm>
#include <cmath>

namespace morlex
{
juce::Optional<juce::AudioPlayHead::PositionInfo> OfflinePlayHead::getPosition() const
{
    PositionInfo info;

    if (followingClip.load())
    {
        // A field the clip lacks is stored as NaN, so it stays unset in the answer instead of
        // reading as 0.
        const auto setIfFinite = [] (double value, auto&& set) {
            if (std::isfinite (value))
                set (value);
        };

        setIfFinite (ppqPosition.load(), [&] (double v) { info.setPpqPosition (v); });
        setIfFinite (lastBarStartPpq.load(), [&] (double v) { info.setPpqPositionOfLastBarStart (v); });
        setIfFinite (timeInSeconds.load(), [&] (double v) { info.setTimeInSeconds (v); });

        if (const double b = bpm.load(); std::isfinite (b) && b > 0.0)
            info.setBpm (b);

        const int numerator = timeSigNumerator.load();
        const int denominator = timeSigDenominator.load();

        if (numerator > 0 && denominator > 0)
            info.setTimeSignature (TimeSignature { numerator, denominator });

        if (hasTimeInSamples.load())
            info.setTimeInSamples (samplePosition.load());

        info.setIsPlaying (playing.load());
        return info;
    }

    const auto position = samplePosition.load();
    const double rate = sampleRate.load();
    const double bpmNow = tempo.load();
    const double seconds = (double) position / rate;
    // At 120 BPM and 48 kHz, sample 240000 is 5 s or 10 quarter notes, so the last bar began at 8.
    const double ppq = seconds * bpmNow / 60.0;

    info.setTimeSignature (TimeSignature { 4, 4 });
    info.setTimeInSeconds (seconds);
    info.setPpqPositionOfLastBarStart (std::floor (ppq / 4.0) * 4.0);
    info.setPpqPosition (ppq);
    info.setBpm (bpmNow);
    info.setTimeInSamples (position);
    info.setIsPlaying (playing.load());
    return info;
}

void OfflinePlayHead::setTempoAndRate (double newTempo, double newSampleRate) noexcept
{
    // NaN fails these comparisons too, so getPosition never divides by a zero or NaN rate.
    tempo.store (newTempo > 0.0 ? newTempo : 120.0);
    sampleRate.store (newSampleRate > 0.0 ? newSampleRate : 48000.0);
    followingClip.store (false);
}

void OfflinePlayHead::setSamplePosition (juce::int64 position, bool isPlaying) noexcept
{
    samplePosition.store (position);
    playing.store (isPlaying);
    followingClip.store (false);
}

void OfflinePlayHead::followClip (const Clip& clip, juce::int64 position, bool isPlaying) noexcept
{
    const auto& points = clip.transport;

    if (points.empty())
    {
        // The synthetic timeline keeps the tempo and rate last given to setTempoAndRate.
        setSamplePosition (position, isPlaying);
        return;
    }

    // The last point at or before the position; before the first, the first moved back.
    auto after = std::upper_bound (points.begin(), points.end(), position,
                                   [] (juce::int64 p, const TransportPoint& point) { return p < point.offset; });
    // With points at offsets 0 and 512, position 511 takes the first and 512 the second. The
    // search needs the points sorted by offset.
    const auto& point = after == points.begin() ? points.front() : *std::prev (after);

    // The distance is negative when the position lies before the first point.
    const auto moved = point.positionAfter (position - point.offset, clip.sampleRate);
    const auto signature = moved.getTimeSignature();
    const auto timeInSamples = moved.getTimeInSamples();

    ppqPosition.store (moved.getPpqPosition().orFallback (absent));
    lastBarStartPpq.store (moved.getPpqPositionOfLastBarStart().orFallback (absent));
    timeInSeconds.store (moved.getTimeInSeconds().orFallback (absent));
    bpm.store (moved.getBpm().orFallback (absent));
    timeSigNumerator.store (signature.hasValue() ? signature->numerator : 0);
    timeSigDenominator.store (signature.hasValue() ? signature->denominator : 0);
    hasTimeInSamples.store (timeInSamples.hasValue());
    // The 0 is never reported as a position, because hasTimeInSamples is false beside it.
    samplePosition.store (timeInSamples.orFallback (0));
    playing.store (isPlaying);

    // Last, so a reader that sees it set finds the rest of this block's position written.
    followingClip.store (true);
}
} // namespace morlex
