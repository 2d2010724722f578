#pragma once

#include "chat/ChatConfig.h"

#include <optional>

namespace morlex
{
/**
    The configuration a rack builds its hosted engine from, or none. A rack without a hub id has
    no chat (the AI service knows a rack only by that id). Otherwise the configuration is read
    afresh; when it cannot be used, or names an engine this build does not have, the chat log
    gets the line that says why the rack has no chat. Message thread.
*/
std::optional<ChatConfig> chatConfigForRack (const juce::String& hubId);
} // namespace morlex
