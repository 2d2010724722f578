#pragma once

#include "rack/chain/TransportPoint.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace morlex
{
/** A stretch of a clip in samples. */
struct ClipRange
{
    juce::int64 start = 0;
    juce::int64 count = 0;
};

/** Captured audio for offline measurement: a stereo recording of the rack's input with the
    host positions that held while it was recorded. A value: copies duplicate the samples, so
    whoever hands one on (a capture, its frozen form, its render) shares it as a SharedClip. */
struct Clip
{
    /** Always two channels; its length is the clip's; its clear flag means all zero. */
    juce::AudioBuffer<float> buffer { 2, 0 };
    double sampleRate = 48000.0;
    /** The host's tempo in BPM at capture time. */
    double tempo = 120.0;
    /** Host positions inside the clip, ascending by offset. */
    std::vector<TransportPoint> transport;

    // any thread that owns the clip

    /** No samples or no usable rate: nothing a render can take. */
    bool isEmpty() const noexcept { return buffer.getNumSamples() <= 0 || ! (sampleRate > 0.0); }

    /** Bytes its samples take. */
    std::size_t audioBytes() const noexcept
    {
        return (std::size_t) buffer.getNumChannels() * (std::size_t) juce::jmax (0, buffer.getNumSamples()) * sizeof (float);
    }

    /** The samples from fromSeconds on, for seconds (the rest of the clip when seconds is not
        above 0). The start is lowered to a 512-sample block line so a part of a clip renders
        on the same block grid as the whole; both ends stay inside the clip. */
    ClipRange sampleRange (double fromSeconds, double seconds) const noexcept;
};

/** A clip that no one changes any more, shared by everyone who needs its samples. */
using SharedClip = std::shared_ptr<const Clip>;
} // namespace morlex
