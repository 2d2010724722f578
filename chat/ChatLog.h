#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
// any thread

/** chat-<pid>.log in MORLEX_CHAT_LOG_DIR when that is an absolute path, in the logs folder when
    it is empty or unset, else no file (an empty path). */
juce::File chatLogPath();

/**
    Writes the text to the process log and appends it, after the local time and a tab, as one
    line to the chat log, which records why a rack has no chat and why turns failed. Every rack
    of the process shares the file; one lock makes each append, and the pruning of other
    processes' chat logs older than a day, one step. Never throws; a line that cannot be written
    is lost.
*/
void appendChatLog (const juce::String& text);

/** As appendChatLog, with the time that stamps the line and decides the pruning given. */
void appendChatLog (const juce::String& text, juce::Time now);
} // namespace morlex
