#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** chat-<pid>.log in MORLEX_CHAT_LOG_DIR when that is an absolute path, in the logs folder when
    it is empty or unset, else no file. */
juce::File chatLogPath();

/** Writes the line to the process log and appends it, time-stamped, to the chat log, which
    records why a rack has no chat. Never throws; a line that cannot be written is lost. */
void appendChatLog (const juce::String& line);
} // namespace morlex
