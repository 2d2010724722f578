#include "chat/ChatLog.h"

#include "rack/platform/DataDirectory.h"
#include "rack/platform/Platform.h"

#include <mutex>

namespace morlex
{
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

void appendChatLog (const juce::String& line)
{
    juce::Logger::writeToLog (line);

    // Every rack of the process appends to one file; the lock keeps lines whole.
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard (lock);
    const auto file = chatLogPath();
    if (file == juce::File() || ! file.getParentDirectory().createDirectory())
        return;

    const auto text = juce::Time::getCurrentTime().toISO8601 (true) + "\t" + line + "\n";
    if (auto* stream = openForAppend (file))
    {
        const auto utf8 = text.toRawUTF8();
        std::fwrite (utf8, 1, std::strlen (utf8), stream);
        std::fclose (stream);
    }
}
} // namespace morlex
