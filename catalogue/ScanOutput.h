#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace morlex
{
/**
    What the scanner program writes back: one plug-in description XML document per line.
    A plug-in running inside the scanner can write anything there, so the file is read with
    a bound and as checked UTF-8, and each line goes through the bounded XML reader. Pure
    but for the file read; any thread.
*/
namespace ScanOutput
{
    /** The most of a result file that is read; the rest is ignored. */
    inline constexpr std::size_t maxResultBytes = 16 * 1024 * 1024;

    /** The result file's first maxResultBytes as text; empty when it cannot be read. */
    juce::String readResultFile (const juce::File& file);

    /** The descriptions of the lines that parse and load as one; other lines are skipped. */
    std::vector<juce::PluginDescription> descriptions (const juce::String& output);
} // namespace ScanOutput
} // namespace morlex
