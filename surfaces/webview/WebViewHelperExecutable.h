#pragma once

#include "platform/BundledProgram.h"

namespace morlex
{
/** Where the web-view helper program is: MORLEX_WEBVIEW_PATH (relative to the working folder),
    else Contents/Resources/morlex_webview in the plug-in's bundle, else beside the plug-in's
    own binary, as the scanner is found. The environment's choice is not checked for existence. */
inline juce::File webViewHelperExecutable()
{
    return bundledProgram ("morlex_webview", "MORLEX_WEBVIEW_PATH");
}
} // namespace morlex
