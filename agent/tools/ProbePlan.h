#pragma once

#include "catalogue/ValueStrings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex
{
/**
    Which parameters of a plug-in the probe measures and at which positions, and where a
    finished probe of one plug-in version is kept. Stateless; message thread (the instance is
    the probe's own and is read between its steps).
*/
namespace ProbePlan
{
    /** The most parameters one probe measures. */
    inline constexpr int maxParameters = 24;

    /**
        The parameters worth probing, in index order, at most maxCount: only settings (no
        read-only parameter, program selector or bypass switch), no MIDI proxies or unnamed ones, no switches of fewer than 2 or more than 8 steps, nothing
        that only monitors or routes (bypass, solo, meter, ...), and only the first of each name
        shape (Band 2 Gain and band 14 gain are one shape).
    */
    std::vector<int> chooseProbeParameters (juce::AudioProcessor& instance, const ParamAccess::ValueStrings* valueStrings,
                                            int maxCount = maxParameters);

    /** The normalised positions a parameter is measured at: every step of a switch; five of a bare number scale, else three. */
    std::vector<float> positionsOf (juce::AudioProcessorParameter& parameter, const juce::StringArray* valueTexts);

    /** The probe cache file of this plug-in version: "<hash>.json" in the data folder's "Measured" folder. */
    juce::File probeCachePath (const juce::PluginDescription& description);

    /** The hash of the description's cache key, as lower-case hexadecimal digits. */
    juce::String probeCacheName (const juce::PluginDescription& description);

    /**
        The stored probe result, or void when there is none to trust: a file that is missing,
        larger than the limit, not JSON, or not a probe result object counts as none (the next
        finished probe replaces it).
    */
    juce::var readStoredProbe (const juce::File& file);

    /** Writes the result atomically, multi-line, numbers to two decimals; false when it could not. */
    bool writeStoredProbe (const juce::File& file, const juce::var& result);
} // namespace ProbePlan
} // namespace morlex
