#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace morlex
{
/** One host position inside a clip: where in the clip it holds and what the host said then. */
struct TransportPoint
{
    /** Sample index in the clip at which this position holds (0 = its first sample). */
    juce::int64 offset = 0;
    /** The host's sample position, for a position that lacks its own time in samples; -1 = none. */
    juce::int64 hostSamples = -1;
    /** BPM, for a position that lacks its own tempo; 0 or less = none. */
    double tempo = 0.0;
    /** The host's position as received, or the default one when the host gave none. */
    juce::AudioPlayHead::PositionInfo position;

    // any thread; plain arithmetic, never fails

    /** The position moved on by a signed number of samples: time in samples and seconds, and
        the musical position with its bar start where a tempo and a time signature allow. */
    juce::AudioPlayHead::PositionInfo positionAfter (juce::int64 samples, double sampleRate) const;

    /** A copy at offset 0 whose position is positionAfter (samples, sampleRate) and whose
        hostSamples is the moved time in samples (-1 when there is none). */
    TransportPoint advancedBy (juce::int64 samples, double sampleRate) const;

    /** Whether the point gives a full musical timeline: a place in time, a finite ppq position
        and bar start, a tempo above 0 (its own or the point's) and a usable time signature. */
    bool isComplete() const;
};
} // namespace morlex
