#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** The diagnostics of a rack's chat: {"log_path", "config_path", "last_error"}, the paths in full
    and empty when there is no file. Never the configuration's content. Any thread. */
juce::var buildChatDiagnostics (const juce::String& lastError);
} // namespace morlex
