#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex::ParamAccess
{
/**
    The value-texts record of one hosted instance: one list of position texts and one
    read-only flag per parameter. It is built empty, so the plug-in's own texts and
    flags decide wherever it is consulted. Owned by a chain slot or a probe.
    This file stands alone: the scanner program links it and nothing else of the plug-in.
*/
struct ValueStrings
{
    ValueStrings() = default;
    explicit ValueStrings (juce::AudioProcessor& instance);

    std::vector<juce::StringArray> strings;
    std::vector<bool> readOnly;
    bool flagsKnown = false;
};

/** The position texts of one parameter, or null when there are none. */
const juce::StringArray* valueStringsAt (const ValueStrings* record, int index);

/** True only when the record's flags are known and mark this parameter read-only. */
bool isMarkedReadOnly (const ValueStrings* record, int index);

/** The display text of a normalised value: from the list when it has several entries, else the plug-in's own. */
juce::String textFor (juce::AudioProcessorParameter& parameter, float value, const juce::StringArray* list);
} // namespace morlex::ParamAccess
