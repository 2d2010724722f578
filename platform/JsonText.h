#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace morlex
{
/**
    Writes a JSON value on one line, as everything that leaves the plug-in is written (tool
    results, the page's state, the hub, the AI service). Numbers carry at most 15 decimal
    places and come out in their shortest form, so a figure rounded to 0.1 reads "0.1"
    rather than the binary expansion the framework's writer prints. Whole doubles keep one
    decimal ("3.0") so they read back as doubles; NaN and infinity become null. A surrogate
    or a code point beyond U+10FFFF in a text becomes U+FFFD, so a strict reader takes every
    line. Stateless; any thread.
*/
juce::String toJsonText (const juce::var& value);

/** The same text as its bytes (all of them ASCII), for a socket: nothing has to count its
    characters again. Any thread. */
std::string toJsonBytes (const juce::var& value);

/** The text of a JSON string; "" for any other value, so that no object or array ever reads as
    the framework's description of it. Any thread. */
juce::String jsonString (const juce::var& value);

/** A JSON scalar as text: a string as it is, a number or a boolean written out; "" for an
    object, an array, binary data or nothing. Any thread. */
juce::String jsonScalarText (const juce::var& value);
} // namespace morlex
