#pragma once

#include "platform/BundledProgram.h"

namespace morlex
{
/** Where the scanner program is: MORLEX_SCANNER_PATH (relative to the working folder),
    else Contents/Resources/morlex_scanner in the plug-in's bundle, else beside the
    plug-in's own binary. The environment's choice is not checked for existence. */
inline juce::File scannerExecutable()
{
    return bundledProgram ("morlex_scanner", "MORLEX_SCANNER_PATH");
}
} // namespace morlex
