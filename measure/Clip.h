#pragma once

#include "measure/TransportPoint.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace morlex
{
/** Captured audio for offline measurement: a stereo recording of the rack's input with the
    host positions that held while it was recorded. A value: copies duplicate the samples. */
struct Clip
{
    /** Always two channels; its length is the clip's; its clear flag means all zero. */
    juce::AudioBuffer<float> buffer { 2, 0 };
    double sampleRate = 48000.0;
    /** The host's tempo in BPM at capture time. */
    double tempo = 120.0;
    /** Host positions inside the clip, ascending by offset. */
    std::vector<TransportPoint> transport;
};
} // namespace morlex
