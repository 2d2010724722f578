#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace morlex
{
/** The values of an XML preset's root attributes by name, clamped to 0..1; error is set on failure. */
std::map<juce::String, float> readXmlPreset (const juce::File& file, juce::String& error);

/** The same for the preset's text. */
std::map<juce::String, float> readXmlPresetText (const juce::String& text, juce::String& error);

/** A whole decimal number ("5.", ".5", "-1e3"), nothing else; value is set when it is one. */
bool parseDecimal (const juce::String& text, double& value);
} // namespace morlex
