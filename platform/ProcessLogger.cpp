#include "platform/ProcessLogger.h"

#include "platform/AppendLine.h"
#include "platform/DataDirectory.h"
#include "platform/ProcessIdentity.h"
#include "platform/Utf8Text.h"

#include <memory>

namespace morlex
{
namespace
{
// How long a line waits for another process's trim before it is written regardless.
constexpr int appendLockTimeoutMs = 5000;
constexpr int trimLockTimeoutMs = 2000;

/** The lines of the log's last trimLimit bytes: split at LF, CR LF and CR, without the first
    line when the read began inside the file (it is cut), and without empty lines. */
juce::StringArray lastLines (const juce::File& file, bool& opened)
{
    juce::StringArray lines;
    juce::FileInputStream stream (file);
    opened = stream.openedOk();

    if (! opened)
        return lines;

    const auto size = stream.getTotalLength();
    const auto start = juce::jmax ((juce::int64) 0, size - ProcessLogger::trimLimit);
    stream.setPosition (start);

    juce::MemoryBlock bytes;
    stream.readIntoMemoryBlock (bytes, size - start);

    const auto* data = static_cast<const char*> (bytes.getData());
    const auto length = bytes.getSize();
    bool skipFirst = start > 0;
    size_t lineStart = 0;

    auto endLine = [&] (size_t end) {
        if (skipFirst)
            skipFirst = false;
        else if (end > lineStart)
            lines.add (utf8Text (data + lineStart, end - lineStart)); // a line cut by a crash ends mid-character
    };

    for (size_t i = 0; i < length; ++i)
    {
        if (data[i] != '\n' && data[i] != '\r')
            continue;

        endLine (i);

        if (data[i] == '\r' && i + 1 < length && data[i + 1] == '\n')
            ++i;

        lineStart = i + 1;
    }

    if (lineStart < length)
        endLine (length);

    return lines;
}
} // namespace

ProcessLogger::ProcessLogger (juce::File logFileToWrite)
    : file (std::move (logFileToWrite)), trimLock (lockFileFor (file))
{
}

ProcessLogger::~ProcessLogger() = default;

void ProcessLogger::logMessage (const juce::String& message)
{
    const auto line = juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H:%M:%S") + " ["
                      + juce::String (currentProcessId()) + "] " + message + "\n";

    const std::lock_guard<std::mutex> hold (lock);
    const bool locked = trimLock.acquire (appendLockTimeoutMs, FileLock::Mode::shared);

    appendLine (file, line); // a line that cannot be written is lost silently

    if (locked)
        trimLock.release();
}

void ProcessLogger::installOnce (const juce::String& firstLine, const juce::File& file)
{
    static std::once_flag installed;
    std::call_once (installed, [&] { install (firstLine, file); });
}

void ProcessLogger::install (const juce::String& firstLine, const juce::File& file)
{
    if (juce::Logger::getCurrentLogger() != nullptr)
        return;

    const auto target = file != juce::File() ? file : logFile();

    if (! target.getParentDirectory().createDirectory())
        return;

    trimFile (target);

    // Lives until the library is unloaded; it is no longer the framework's logger by then.
    struct Installed
    {
        ~Installed()
        {
            if (juce::Logger::getCurrentLogger() == logger.get())
                juce::Logger::setCurrentLogger (nullptr);
        }

        std::unique_ptr<ProcessLogger> logger;
    };

    static Installed installed;
    installed.logger = std::make_unique<ProcessLogger> (target);
    juce::Logger::setCurrentLogger (installed.logger.get());
    installed.logger->logMessage (firstLine);
}

juce::File ProcessLogger::logFile()
{
    return DataDirectory::logsFolder().getChildFile ("halvardin.log");
}

juce::File ProcessLogger::lockFileFor (const juce::File& file)
{
    return file.getSiblingFile (file.getFileName() + ".lock");
}

juce::StringArray ProcessLogger::readTail (const juce::File& file, int maxLines)
{
    if (maxLines <= 0)
        return {};

    bool opened = false;
    auto lines = lastLines (file, opened);

    if (lines.size() > maxLines)
        lines.removeRange (0, lines.size() - maxLines);

    return lines;
}

void ProcessLogger::trimFile (const juce::File& file)
{
    if (file.getSize() <= trimLimit)
        return;

    // Another process that cannot wait for the lock leaves the trim to the next start.
    FileLock exclusive (lockFileFor (file));

    if (! exclusive.acquire (trimLockTimeoutMs) || file.getSize() <= trimLimit)
        return;

    bool opened = false;
    const auto lines = lastLines (file, opened);

    // This platform's line end: the cut log then stays within the limit, and the next
    // process's start leaves it alone. Replaced through a temporary file but not synced to
    // disk, so that appends in other processes wait for as little as possible.
    if (opened)
        file.replaceWithText (lines.joinIntoString ("\n") + (lines.isEmpty() ? "" : "\n"), false, false, nullptr);
}
} // namespace morlex
