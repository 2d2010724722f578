#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** Appends one line to a file that other writers share: opened, written in a single write in
    append mode (so lines of several writers never mix or overwrite each other), closed.
    False when the file cannot be opened or the write fails. */
bool appendLine (const juce::File& file, const juce::String& line);
} // namespace morlex
