#pragma once

#include "platform/FileLock.h"

#include <juce_core/juce_core.h>

#include <mutex>

namespace morlex
{
/**
    The process log: the framework's logger for the whole process, writing every line to
    halvardin.log in the logs folder. Every process of the user that loads the plug-in appends
    to the same file, each line opened, written and closed, stamped with the process id.
    Installed once per process; it lives until the library is unloaded.

    Between processes the lines are kept whole by appending each in one write, and none is
    lost to a trim, which another process may run at its start: appends hold the lock file
    beside the log shared, the trim holds it exclusively.
*/
class ProcessLogger final : public juce::Logger
{
public:
    /** Above this size the log is cut at installation to the whole lines of its last part. */
    static constexpr juce::int64 trimLimit = 512 * 1024;

    explicit ProcessLogger (juce::File logFileToWrite);
    ~ProcessLogger() override;

    // any thread (never the audio thread)

    /** Writes "<local time> [<pid>] <message>" and a line feed; a file that cannot be opened
        loses the line silently. */
    void logMessage (const juce::String& message) override;

    /** Installs the process log once per process, unless the framework has a logger already:
        makes the log's folder, trims the file and writes firstLine. An empty file means logFile(). */
    static void installOnce (const juce::String& firstLine, const juce::File& file = {});

    /** <logs folder>/halvardin.log */
    static juce::File logFile();

    /** The last lines of a log (at most maxLines), never a line cut by the read. */
    static juce::StringArray readTail (const juce::File& file, int maxLines);

    /** Cuts a log larger than trimLimit to the whole lines of its last trimLimit bytes. */
    static void trimFile (const juce::File& file);

    /** The lock file that appends and trims of one log agree on. */
    static juce::File lockFileFor (const juce::File& file);

private:
    static void install (const juce::String& firstLine, const juce::File& file);

    const juce::File file;
    std::mutex lock;
    FileLock trimLock;

    JUCE_DECLARE_NON_COPYABLE (ProcessLogger)
};
} // namespace morlex
