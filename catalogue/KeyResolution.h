#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex
{
/**
    Turns a parameter key into the index of one parameter of a hosted instance.

    Keys come from people and from the AI service, so they are loose ("thresh",
    "output gain", "#12"). The strict readings are tried first: the exact name with
    letter case ignored, then "#<index>", then a normalised name that equals, begins
    or contains exactly one parameter's normalised name. Several fits are an error that
    lists them; no fit is an error that suggests up to three close names. Returns the
    index, or -1 with the message (one line, fit to hand back to the caller) in error;
    on success error is left as it was. Reads the parameter names only.
    Message thread (the caller keeps the instance alive).
*/
int resolveKey (juce::AudioProcessor& instance, const juce::String& key, juce::String& error);

/** The index written in a "#<index>" key ('# 12 ' reads as 12), or -1 when the key is none. */
int parseIndexKey (const juce::String& key);

/** Lower-case words joined by single spaces, quote marks dropped, "_" and "-" read as spaces. */
juce::String normaliseName (const juce::String& text);

/** The edit distance between two texts, counted in code points. */
int levenshtein (const juce::String& a, const juce::String& b);
} // namespace morlex
