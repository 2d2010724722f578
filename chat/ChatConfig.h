#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The chat configuration of one user, read afresh from chat.json whenever a rack builds its
    chat. A plain record; lastError is empty when the configuration can be used.

    accessToken is the user's secret: it is kept in memory, sent only in the service's
    authorisation header and never written to a log, a message or a state.
*/
struct ChatConfig
{
    juce::String engine;      // "hosted" or "claude-code"
    juce::String claude;      // claude-code: full path of the program
    juce::String node;        // claude-code: full path of the program
    juce::String mcpEntry;    // claude-code: full path of the bridge's entry file
    juce::String endpoint;    // hosted: the service's base URL without a trailing "/"
    juce::String accessToken; // hosted: the bearer credential
    bool allowLocalHttp = false;
    juce::String model;
    juce::String effort;
    juce::String lastError;
};

/** chat.json is refused beyond this size without being read: it holds a few short settings. */
inline constexpr juce::int64 maxChatConfigBytes = 256 * 1024;

// any thread

/** MORLEX_CHAT_CONFIG when it is an absolute path, the data folder's chat.json when it is
    empty or unset, else no file (an empty path). */
juce::File chatConfigPath();

/** Reads and checks the configuration; never throws, every problem ends up in lastError. */
ChatConfig loadChatConfig();

/** True for an https URL with a host, or plain http to exactly 127.0.0.1 when allowLocalHttp;
    never for text with white space, "@", "?" or "#". */
bool hostedEndpointAllowed (const juce::String& endpoint, bool allowLocalHttp);
} // namespace morlex
