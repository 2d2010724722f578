#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** One listed preset of a hosted plug-in: a factory program of the instance or a preset file. */
struct PresetEntry final
{
    juce::String name;      // the program's name, or the file name without its extension
    juce::String source;    // "factory", "vendor" or "user"
    juce::String category;  // the file's folder below the scanned folder, "/"-separated; empty for programs
    int program_index = -1; // the program's index; -1 for files
    juce::File file;        // empty for programs
    bool loadable = false;  // whether loadPreset can load it
};
} // namespace morlex
