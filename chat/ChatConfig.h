#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The chat configuration of one user, read afresh from chat.json whenever a rack builds its
    chat. A record; lastError is empty when the configuration can be used.

    This build reads the file and its engine; the checks of each engine's own settings (the
    service address, the credential, the programs) are not built yet.
*/
struct ChatConfig
{
    juce::String engine;
    juce::String lastError;
};

/** MORLEX_CHAT_CONFIG when it is an absolute path, the data folder's chat.json when it is
    empty or unset, else no file. */
juce::File chatConfigPath();

/** Reads and checks the configuration; never throws, every problem ends up in lastError. */
ChatConfig loadChatConfig();
} // namespace morlex
