/*
 * Builds the copy-diagnostics text as one list of lines, joined only at the end. A chain without
 * plug-ins still gets a placeholder line, while the held section vanishes when it has nothing to
 * show.
 */
#include "plugin/DiagnosticsText.h"

#include "platform/ProcessLogger.h"

namespace morlex
{
namespace
{
void addIndented (juce::StringArray& lines, const juce::StringArray& items)
{
    for (const auto& item : items)
        lines.add ("  " + item);
}
} // namespace

juce::String makeDiagnosticsText (const DiagnosticsInfo& info)
{
    juce::StringArray lines;
    lines.add ("Halvardin " + info.version + " (" + info.wrapper + ")");
    lines.add ("Host: " + (info.host.isEmpty() ? juce::String ("unknown") : info.host));
    lines.add ("System: " + info.system);
    lines.add ("Chain:");

    if (info.chainLines.isEmpty())
        lines.add ("  (empty)");
    else
        addIndented (lines, info.chainLines);

    if (! info.heldLines.isEmpty())
    {
        lines.add ("Held after a host crash:");
        addIndented (lines, info.heldLines);
    }

    // Stays even without log lines, so the reader always learns where the log file is.
    lines.add ("Log (" + ProcessLogger::logFile().getFullPathName() + "):");
    addIndented (lines, info.logLines);
    return lines.joinIntoString ("\n");
}
} // namespace morlex
