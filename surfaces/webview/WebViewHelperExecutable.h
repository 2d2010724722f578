#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** Where the web-view helper program is: MORLEX_WEBVIEW_PATH (relative to the working folder),
    else Contents/Resources/morlex_webview in the plug-in's bundle, else beside the plug-in's
    own binary, as the scanner is found. The environment's choice is not checked for existence. */
juce::File webViewHelperExecutable();
} // namespace morlex
