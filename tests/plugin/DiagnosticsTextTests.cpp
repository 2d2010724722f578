/*
 * Pins the complete text of makeDiagnosticsText, once with nothing to list and once with every
 * list filled.
 */
#include "plugin/DiagnosticsText.h"

#include "platform/ProcessLogger.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (DiagnosticsTextLayout, ListsChainHeldPlugInsAndLog)
{
    const auto logLine = "Log (" + ProcessLogger::logFile().getFullPathName() + "):";

    // An empty host name becomes "unknown" and an empty chain gets a placeholder line, while the
    // section for held plug-ins disappears together with its heading.
    DiagnosticsInfo empty { "0.2.2", "Linux", "", "VST3", {}, {}, {} };
    EXPECT_EQ (makeDiagnosticsText (empty),
               "Halvardin 0.2.2 (VST3)\nHost: unknown\nSystem: Linux\nChain:\n  (empty)\n" + logLine);

    DiagnosticsInfo full { "0.2.2", "Linux", "Bitwig Studio", "VST3",
                           { "1. ZamComp", "2. ZamEQ2" }, { "Crashy (crashed the host)" }, { "a", "b" } };
    EXPECT_EQ (makeDiagnosticsText (full),
               "Halvardin 0.2.2 (VST3)\nHost: Bitwig Studio\nSystem: Linux\nChain:\n  1. ZamComp\n  2. ZamEQ2\n"
               "Held after a host crash:\n  Crashy (crashed the host)\n" + logLine + "\n  a\n  b");
}
} // namespace morlex
