#pragma once

#include "catalogue/SourceLabels.h"
#include "rack/chain/Clip.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace morlex
{
/** The note a source guess leaves when the audio is too quiet or too short to be classified. */
inline constexpr const char* silentSourceNote = "input silent or not enough audio yet";

/**
    Guesses what kind of source the mono audio holds, at most maxLabels guesses. This platform
    carries no classifier, so the list is always empty; callers still decide whether the audio
    was worth classifying. Any thread.
*/
std::vector<SourceLabel> classifyAudio (const float* mono, int count, double sampleRate, int maxLabels);

/** Whether mono audio is loud and long enough to be classified: at least 1 s with an RMS above 1e-4. */
bool worthClassifying (const float* mono, int count, double sampleRate);

/**
    The source guess of a clip's last 3 seconds (the channels' mean), as the answer's
    source_guess array. When the clip is too short or silent, the array is empty and the
    result object, when given, gets source_guess_note first. Runs on whichever thread owns the clip.
*/
juce::var classifySource (const Clip& clip, juce::DynamicObject* result);
} // namespace morlex
