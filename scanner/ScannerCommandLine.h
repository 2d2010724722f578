#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** What the scanner program was asked to do, read from its argument list. */
struct ScannerCommandLine
{
    juce::String formatName;
    juce::String fileOrIdentifier;
    juce::File outFile; // the default File: write to standard output
    bool switches = false;
    bool noHub = false;

    /** Reads the options from position 3 on, left to right. Positions 1 and 2 are
        never options; unknown words are ignored; the last `--out` wins. */
    static ScannerCommandLine parse (const juce::StringArray& arguments);
};

/** The program's arguments, the program itself first, each read as UTF-8. Empty
    arguments are kept: they are positions like any other. */
juce::StringArray commandLineArguments (int argc, const char* const* argv);
} // namespace morlex
