#pragma once

#include "catalogue/StateChunks.h"

namespace morlex
{
/**
    Waves presets (.xps) are XML texts whose "RealWorld" parameter block is the same
    text a Waves plug-in keeps in the "XPst" chunk of its state. A preset is loaded by
    putting the file's block into the chunk whose sub-component or plug-in name it names.
*/

/** The text of the first <tag> element up to the next "<", trimmed; empty when there is none. */
juce::String xmlElementText (const juce::String& text, const juce::String& tag);

/** The text of the first <Parameters Type="RealWorld"> block; empty when it is missing or unclosed. */
juce::String realWorldParameters (const juce::String& text);

/** The first well-formed XPst chunk that the preset names by sub-component code, else by plug-in name; or null. */
const StateChunk* findXpstChunk (const std::vector<StateChunk>& chunks, const juce::String& text);

/** The chunk with its parameter block replaced and both of its length fields moved by the change in size. */
juce::MemoryBlock replaceRealWorldParameters (const StateChunk& chunk, const juce::String& parameters);
} // namespace morlex
