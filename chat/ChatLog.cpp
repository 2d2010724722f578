#include "chat/ChatLog.h"

#include "platform/AppendLine.h"
#include "platform/DataDirectory.h"
#include "platform/ProcessIdentity.h"

#include <mutex>

namespace morlex
{
namespace
{
constexpr juce::int64 keepOtherLogsMs = 86400 * 1000;

/** Other processes' chat logs last written more than a day ago; this process's own file stays. */
void pruneOldLogs (const juce::File& own, juce::Time now)
{
    for (const auto& entry : juce::RangedDirectoryIterator (own.getParentDirectory(), false, "chat-*.log",
                                                            juce::File::findFiles))
    {
        const auto file = entry.getFile();
        if (file != own && now.toMilliseconds() - file.getLastModificationTime().toMilliseconds() > keepOtherLogsMs)
            file.deleteFile();
    }
}
} // namespace

juce::File chatLogPath()
{
    const auto name = "chat-" + juce::String (currentProcessId()) + ".log";
    const auto folder = juce::SystemStats::getEnvironmentVariable ("MORLEX_CHAT_LOG_DIR", {});
    if (folder.isEmpty())
        return DataDirectory::logsFolder().getChildFile (name);
    if (juce::File::isAbsolutePath (folder))
        return juce::File (folder).getChildFile (name);
    return {};
}

void appendChatLog (const juce::String& text)
{
    appendChatLog (text, juce::Time::getCurrentTime());
}

void appendChatLog (const juce::String& text, juce::Time now)
{
    juce::Logger::writeToLog (text);

    // Made on first use and kept until the library unloads, so that racks closing late still find it.
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard (lock);

    const auto file = chatLogPath();
    if (file == juce::File() || ! file.getParentDirectory().createDirectory())
        return;

    pruneOldLogs (file, now);
    appendLine (file, now.toISO8601 (true) + "\t" + text + "\n");
}
} // namespace morlex
