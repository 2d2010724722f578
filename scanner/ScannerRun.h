#pragma once

#include "scanner/ScannerCommandLine.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace morlex
{
/** Exit codes of the scanner program; any other code is a process that died. */
enum ScannerExitCode
{
    scannerFoundPlugins = 0,
    scannerFoundNothing = 1,
    scannerUsageError = 2
};

/** Examines one plug-in file as the argument list asks and returns the exit code.
    Starts the JUCE runtime for the run, on the calling thread. */
int runScanner (const juce::StringArray& arguments);

/** Writes the text, without carriage returns, to standard output or appended to
    the --out file. A file that cannot be opened gets nothing. */
void writeScannerOutput (const ScannerCommandLine& commandLine, const juce::String& text);

/** One line per description: the single-line XML form of each, in order. */
juce::String describePlugins (const juce::OwnedArray<juce::PluginDescription>& found);
} // namespace morlex
