/*
 * Decides whether a rack gets a chat, passing on only a usable configuration for the hosted engine
 * and logging the reason for a refusal, except when the hub id is empty.
 */
#include "chat/ChatConfigForRack.h"

#include "chat/ChatLog.h"

namespace morlex
{
std::optional<ChatConfig> chatConfigForRack (const juce::String& hubId)
{
    if (hubId.isEmpty())
        return std::nullopt;

    auto config = loadChatConfig();
    if (config.lastError.isNotEmpty())
    {
        appendChatLog ("this rack has no chat: " + config.lastError);
        return std::nullopt;
    }
    // A valid claude-code configuration gets this far and stops here.
    if (config.engine != "hosted")
    {
        appendChatLog ("this rack has no chat: only the hosted engine exists in this build");
        return std::nullopt;
    }
    return config;
}
} // namespace morlex
