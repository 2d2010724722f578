#pragma once

#include "FixturePaths.h"

#include <juce_core/juce_core.h>

namespace morlex::test
{
/** The scanner program as it ships: inside the built Halvardin bundle, beside the plug-in's binary. */
inline juce::File bundledScanner()
{
    return juce::File (fixtures::kHalvardin).getChildFile ("Contents/x86_64-linux/morlex_scanner");
}
} // namespace morlex::test
