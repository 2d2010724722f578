#include "catalogue/ScannerExecutable.h"

namespace morlex
{
juce::File scannerExecutable()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("MORLEX_SCANNER_PATH", {});
    if (fromEnvironment.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (fromEnvironment);

    // JUCE is linked into the plug-in's own binary, so this is the module the host loaded.
    const auto module = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto inResources = module.getParentDirectory().getParentDirectory().getChildFile ("Resources/morlex_scanner");
    if (inResources.existsAsFile())
        return inResources;
    return module.getSiblingFile ("morlex_scanner");
}
} // namespace morlex
