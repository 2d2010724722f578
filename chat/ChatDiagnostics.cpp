/*
 * Gathers the chat log's path, the configuration's path and the caller's last error into one
 * object, resolving both paths anew on each call.
 */
#include "chat/ChatDiagnostics.h"

#include "chat/ChatConfig.h"
#include "chat/ChatLog.h"

namespace morlex
{
juce::var buildChatDiagnostics (const juce::String& lastError)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("log_path", chatLogPath().getFullPathName());
    object->setProperty ("config_path", chatConfigPath().getFullPathName());
    object->setProperty ("last_error", lastError);
    return juce::var (object);
}
} // namespace morlex
