#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>

namespace morlex
{
/** One text read as a number with a unit: "2 kHz" is 2 written, 2000 in the canonical unit "hz". */
struct ParsedValue final
{
    bool ok = false;       // the text starts with a number
    double value = 0.0;    // the number as written
    double siValue = 0.0;  // value × scale
    double scale = 1.0;    // from the written unit to the canonical one
    juce::String unit;     // canonical unit in lower case, empty for none
};

/** True when the text (after leading blanks) starts with a number; value is that number ("12abc" reads 12). */
bool parseNumber (const juce::String& text, double& value);

/** The lower-case unit word after the number: "1.5 kHz" gives "khz", "3 ms/div" gives "ms". */
juce::String unitPart (const juce::String& text);

/** The canonical unit and the factor to it: "khz" is ("hz", 1000), "k" a bare ×1000, any other word its own unit. */
std::pair<juce::String, double> unitScale (const juce::String& unitWord);

/** Reads a text; a text without a unit word (or with only "k") takes the default unit. */
ParsedValue parseValueWithUnit (const juce::String& text, const juce::String& defaultUnit);

/**
    The normalised value whose display reads closest to a number written in the
    parameter's units, or NaN when it cannot be placed within tolerance.

    A hosted plug-in offers only its own text for a value and its own reading of a
    text, and both vary from plug-in to plug-in, so the parameter's display is sampled
    at 65 points to learn its units and scales, the plug-in's own reading is trusted
    only when its display confirms it, and otherwise the samples are searched.
    A bare number that fits none or several of the display's scales, and a fraction
    given to a 0..100 % parameter, write a message into error (when given); every
    other failure is silent. Reads the parameter only. Message thread.
*/
float numberToNormalized (juce::AudioProcessorParameter& param, const juce::String& text, juce::String* error);
} // namespace morlex
