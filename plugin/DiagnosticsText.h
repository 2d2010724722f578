#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** What the copy-diagnostics action puts on the clipboard, gathered by the processor. */
struct DiagnosticsInfo
{
    juce::String version;
    juce::String system;
    juce::String host;
    juce::String wrapper;
    juce::StringArray chainLines;
    juce::StringArray heldLines; // plug-ins held back after a host crash
    juce::StringArray logLines;
};

/** The diagnostics text: lines joined with LF, no final line end. */
juce::String makeDiagnosticsText (const DiagnosticsInfo& info);
} // namespace morlex
