// A child process for the tests that need more than one process: each mode does one thing
// that the parent then checks in the files.
#include "platform/ProcessLogger.h"

#include <juce_core/juce_core.h>

namespace
{
// Stands in as a logger that was there first; it drops what it is given, so nothing it receives
// reaches the file.
class SilentLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};
} // namespace

// Takes a mode, a file, and for some modes a text and a count. The exit code is 0 once the mode
// has run and 2 for too few arguments or an unknown mode.
int main (int argc, char** argv)
{
    using morlex::ProcessLogger;

    if (argc < 3)
        return 2;

    const juce::String mode (argv[1]);
    const juce::File file { juce::String (juce::CharPointer_UTF8 (argv[2])) };
    const int count = argc > 4 ? juce::String (argv[4]).getIntValue() : 0;
    const juce::String text (argc > 3 ? argv[3] : "");

    if (mode == "install")
    {
        ProcessLogger::installOnce (text, file);
        // The different text lets the file show whether a second call had any effect.
        ProcessLogger::installOnce ("installed again", file);
        juce::Logger::writeToLog ("[Helper] a line after installing");
        return 0;
    }

    if (mode == "install-behind-another")
    {
        SilentLogger other;
        juce::Logger::setCurrentLogger (&other);
        ProcessLogger::installOnce (text, file);
        // The other logger lives on this stack, so it must be unset before the scope ends and
        // destroys it.
        juce::Logger::setCurrentLogger (nullptr);
        return 0;
    }

    if (mode == "append" || mode == "trim-and-append")
    {
        ProcessLogger logger (file);

        for (int i = 0; i < count; ++i)
        {
            if (mode == "trim-and-append")
                ProcessLogger::trimFile (file);

            // Lines are numbered from 0 to count - 1, so the file shows which of them arrived.
            logger.logMessage (text + " " + juce::String (i));
        }

        return 0;
    }

    return 2;
}
