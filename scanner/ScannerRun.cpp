/*
 * Runs one scan from argument list to exit code. runScanner checks the argument count, parses the
 * words, starts JUCE and picks the format by name; scanFile then examines the plug-in file and
 * sets the exit code along with the text. Text goes out through writeScannerOutput only when
 * plug-ins were found or, with an --out file, when the format is unknown.
 */
#include "scanner/ScannerRun.h"

#include "scanner/SwitchesReport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <cstdlib>

namespace morlex
{
namespace
{
const char* const kUsage = "usage: morlex_scanner <format> <fileOrIdentifier> [--no-hub] [--switches] [--out <file>]\n";
const char* const kUnknownFormat = "unknown format\n";

juce::String scanFile (juce::AudioPluginFormat& format, const ScannerCommandLine& commandLine, int& exitCode)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, commandLine.fileOrIdentifier);
    if (found.isEmpty())
    {
        // The caller tells an empty result from a report by this code, not by the returned text.
        exitCode = scannerFoundNothing;
        return {};
    }

    exitCode = scannerFoundPlugins;
    // The switches report covers only the first description, even when the file holds several. It
    // is put on one line, with up to 15 decimal places for numbers.
    if (commandLine.switches)
        return juce::JSON::toString (makeSwitchesReport (format, *found.getFirst()), true, 15) + "\n";
    return describePlugins (found);
}
} // namespace

juce::String describePlugins (const juce::OwnedArray<juce::PluginDescription>& found)
{
    juce::String text;
    for (const auto* description : found)
        text << description->createXml()->toString (juce::XmlElement::TextFormat().singleLine()) << "\n";
    return text;
}

void writeScannerOutput (const ScannerCommandLine& commandLine, const juce::String& text)
{
    // The pointer and the size below both refer to this string's own storage, so it has to stay
    // alive until the write is done.
    const auto withoutReturns = text.removeCharacters ("\r");
    const auto* bytes = withoutReturns.toRawUTF8();
    const auto size = withoutReturns.getNumBytesAsUTF8();

    if (commandLine.outFile == juce::File())
    {
        std::fwrite (bytes, 1, size, stdout);
        std::fflush (stdout);
        return;
    }

    juce::FileOutputStream stream (commandLine.outFile); // appends at the file's end
    if (stream.openedOk())
        stream.write (bytes, size);
}

int runScanner (const juce::StringArray& arguments)
{
    // The program's name plus the format and the file make three entries, the fewest a scan can
    // start with.
    if (arguments.size() < 3)
    {
        std::fputs (kUsage, stderr);
        return scannerUsageError;
    }

    const auto commandLine = ScannerCommandLine::parse (arguments);
    // Set before any plug-in code runs, so that a copy of our own plug-in loaded here
    // keeps away from the session hub.
    if (commandLine.noHub)
        ::setenv ("MORLEX_NO_HUB", "1", 1);

    const juce::ScopedJuceInitialiser_GUI runtime;
    // This value stands when no format matches, so an unknown format exits with 2, the same as
    // missing arguments.
    int exitCode = scannerUsageError;
    {
        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());

        juce::AudioPluginFormat* format = nullptr;
        for (auto* candidate : formats.getFormats())
            if (candidate->getName() == commandLine.formatName)
                format = candidate;

        if (format == nullptr)
        {
            // Without --out the message goes to stderr alone, because the writer would otherwise
            // put it on standard output among the results.
            if (commandLine.outFile != juce::File())
                writeScannerOutput (commandLine, kUnknownFormat);
            std::fputs (kUnknownFormat, stderr);
        }
        else
        {
            const auto text = scanFile (*format, commandLine, exitCode);
            if (exitCode == scannerFoundPlugins)
                writeScannerOutput (commandLine, text);
        }
    }
    return exitCode;
}
} // namespace morlex
