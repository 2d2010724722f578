/*
 * Moves a host position along the timeline by a signed number of samples and judges whether a
 * point carries a full timeline. positionAfter works on a copy and first fills a missing sample
 * time or tempo from the point; advancedBy wraps its result as a new point. Seconds, ppq and bar
 * start are worked out only where the data for them exists.
 */
#include "rack/chain/TransportPoint.h"

#include <cmath>

namespace morlex
{
juce::AudioPlayHead::PositionInfo TransportPoint::positionAfter (juce::int64 samples, double sampleRate) const
{
    auto moved = position;

    // Filled in before the shift below, so that the fallback time is moved as well.
    if (! moved.getTimeInSamples().hasValue() && hostSamples >= 0)
        moved.setTimeInSamples (hostSamples);

    if (const auto timeInSamples = moved.getTimeInSamples())
        moved.setTimeInSamples (*timeInSamples + samples);

    if (! moved.getBpm().hasValue() && tempo > 0.0)
        moved.setBpm (tempo);

    const double seconds = sampleRate > 0.0 ? (double) samples / sampleRate : 0.0;

    // A time of its own is shifted; otherwise seconds come from the sample time, which has already
    // moved and must not be shifted twice.
    if (const auto timeInSeconds = position.getTimeInSeconds())
        moved.setTimeInSeconds (*timeInSeconds + seconds);
    else if (const auto timeInSamples = moved.getTimeInSamples(); timeInSamples.hasValue() && sampleRate > 0.0)
        moved.setTimeInSeconds ((double) *timeInSamples / sampleRate);

    const auto ppq = position.getPpqPosition();
    const auto bpm = moved.getBpm();

    if (! ppq.hasValue() || ! bpm.hasValue())
        return moved;

    // 24000 samples at 48000 Hz are 0.5 s, which at 120 BPM advance the position by 1 quarter
    // note.
    const double newPpq = *ppq + seconds * *bpm / 60.0;
    moved.setPpqPosition (newPpq);

    const auto barStart = position.getPpqPositionOfLastBarStart();
    const auto signature = position.getTimeSignature();

    if (barStart.hasValue() && signature.hasValue() && signature->numerator > 0 && signature->denominator > 0)
    {
        // The bar line at or before the new position; the slack keeps a position that lands
        // on a bar line by arithmetic from falling into the bar before.
        const double barLength = signature->numerator * 4.0 / signature->denominator;
        // In 4/4 a bar is 4 long: from bar start 8, position 13 gives floor (5 / 4) = 1 and bar
        // start 12. A move back before the bar start gives a negative count.
        moved.setPpqPositionOfLastBarStart (*barStart + std::floor ((newPpq - *barStart + 1e-10) / barLength) * barLength);
    }

    return moved;
}

TransportPoint TransportPoint::advancedBy (juce::int64 samples, double sampleRate) const
{
    TransportPoint moved;
    moved.position = positionAfter (samples, sampleRate);
    moved.hostSamples = moved.position.getTimeInSamples().orFallback (-1);
    moved.tempo = tempo;
    return moved;
}

bool TransportPoint::isComplete() const
{
    const auto finite = [] (const juce::Optional<double>& value) { return value.hasValue() && std::isfinite (*value); };

    const bool hasTimeline = position.getTimeInSamples().hasValue() || hostSamples >= 0
                             || finite (position.getTimeInSeconds());

    const double bpm = position.getBpm().orFallback (tempo);
    const auto signature = position.getTimeSignature();

    return hasTimeline && finite (position.getPpqPosition()) && finite (position.getPpqPositionOfLastBarStart())
           && std::isfinite (bpm) && bpm > 0.0
           && signature.hasValue() && signature->numerator > 0 && signature->denominator > 0;
}
} // namespace morlex
