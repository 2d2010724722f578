#pragma once

#include "measure/probe/ProbeSignals.h"
#include "measure/probe/ProbeStop.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex
{
class OfflinePlayHead;

/**
    Renders one mono test signal through a plug-in instance offline and returns its stereo
    answer, aligned so that output sample 0 answers signal sample 0 whatever latency the
    plug-in reports. The instance is reset first and given 0.2 s of silence to settle.

    With silenceStop 0 or more the render ends one second after the output stays silent past
    that output index. Non-finite output is stored as 0. When the plug-in throws, error holds
    its text (the output holds what was rendered before); a plug-in that reports more latency
    than probeLatencyLimitSeconds is not rendered at all and error says so; a stop (its cancel
    flag set, or its budget run out) ends the render between blocks with the stop's text as the
    error. The calling thread owns the instance for the render: the capture worker, or the
    message thread for a probe run at once.
*/
juce::AudioBuffer<float> renderProbeSignal (juce::AudioProcessor& instance, const std::vector<float>& signal,
                                            const ProbeSettings& settings, OfflinePlayHead& playHead, int silenceStop,
                                            juce::String& error, const ProbeStop& stop = {});
} // namespace morlex
