/*
 * Turns the raw argument vector into JUCE strings, and those strings into the scan's settings in
 * one left-to-right pass that reports no errors.
 */
#include "scanner/ScannerCommandLine.h"

namespace morlex
{
ScannerCommandLine ScannerCommandLine::parse (const juce::StringArray& arguments)
{
    ScannerCommandLine result;
    // StringArray returns an empty string for an index past its end, so a short list leaves these
    // fields empty.
    result.formatName = arguments[1];
    result.fileOrIdentifier = arguments[2];

    for (int i = 3; i < arguments.size(); ++i)
    {
        const auto& word = arguments[i];
        if (word == "--out")
        {
            // A trailing --out without a path changes nothing. The path word is consumed here, so
            // it is never read as an option itself.
            if (i + 1 < arguments.size())
                result.outFile = juce::File::getCurrentWorkingDirectory().getChildFile (arguments[++i]);
        }
        else if (word == "--no-hub")
        {
            result.noHub = true;
        }
        else if (word == "--switches")
        {
            result.switches = true;
        }
    }
    return result;
}

juce::StringArray commandLineArguments (int argc, const char* const* argv)
{
    juce::StringArray arguments;
    for (int i = 0; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i] != nullptr ? argv[i] : ""));
    return arguments;
}
} // namespace morlex
