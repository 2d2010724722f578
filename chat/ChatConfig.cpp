#include "chat/ChatConfig.h"

#include "rack/platform/DataDirectory.h"

namespace morlex
{
juce::File chatConfigPath()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("MORLEX_CHAT_CONFIG", {});
    if (fromEnvironment.isEmpty())
        return DataDirectory::get().getChildFile ("chat.json");
    if (juce::File::isAbsolutePath (fromEnvironment))
        return juce::File (fromEnvironment);
    return {};
}

ChatConfig loadChatConfig()
{
    ChatConfig config;
    const auto file = chatConfigPath();
    if (file == juce::File())
    {
        config.lastError = "MORLEX_CHAT_CONFIG is not an absolute path";
        return config;
    }
    if (! file.existsAsFile())
    {
        config.lastError = "no chat configuration at " + file.getFullPathName();
        return config;
    }

    const auto parsed = juce::JSON::parse (file.loadFileAsString());
    if (! parsed.isObject())
    {
        config.lastError = file.getFullPathName() + " is not readable JSON";
        return config;
    }

    config.engine = parsed.getProperty ("engine", {}).toString();
    if (config.engine != "hosted" && config.engine != "claude-code")
        config.lastError = "unknown engine \"" + config.engine + "\" in " + file.getFullPathName();
    return config;
}
} // namespace morlex
