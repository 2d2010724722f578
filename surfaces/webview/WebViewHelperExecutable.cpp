#include "surfaces/webview/WebViewHelperExecutable.h"

namespace morlex
{
juce::File webViewHelperExecutable()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("MORLEX_WEBVIEW_PATH", {});
    if (fromEnvironment.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (fromEnvironment);

    // JUCE is linked into the plug-in's own binary, so this is the module the host loaded.
    const auto module = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto inResources = module.getParentDirectory().getParentDirectory().getChildFile ("Resources/morlex_webview");
    if (inResources.existsAsFile())
        return inResources;
    return module.getSiblingFile ("morlex_webview");
}
} // namespace morlex
