/*
 * Resolves a program's path by preference; only the Resources candidate is tested on disk, so the
 * returned file may not exist.
 */
#include "platform/BundledProgram.h"

namespace morlex
{
juce::File bundledProgram (const juce::String& name, const char* environmentVariable, const juce::File& module)
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable (environmentVariable, {});
    if (fromEnvironment.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (fromEnvironment);

    // From Contents/x/module.so the two parents lead to Contents, the folder that holds Resources.
    const auto inResources = module.getParentDirectory().getParentDirectory().getChildFile ("Resources").getChildFile (name);
    if (inResources.existsAsFile())
        return inResources;
    return module.getSiblingFile (name);
}
} // namespace morlex
