#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/** Where a program shipped with the plug-in is: the environment variable's path (relative to the
    working folder) when it is set, else Contents/Resources/<name> in the bundle of the module,
    else <name> beside the module. The environment's choice is not checked for existence. The
    module is the plug-in's own binary (JUCE is linked into it, so it is the one the host
    loaded); tests may name another. */
juce::File bundledProgram (const juce::String& name, const char* environmentVariable,
                           const juce::File& module = juce::File::getSpecialLocation (juce::File::currentExecutableFile));
} // namespace morlex
