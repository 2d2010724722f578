#pragma once

#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

namespace morlex::test
{
/** A hosted instance of the bundle, or null with the reason reported as a test failure. */
inline std::unique_ptr<juce::AudioPluginInstance> host (const juce::String& bundle)
{
    juce::String error;
    auto instance = createPlugin (bundle, 48000.0, 512, &error);
    EXPECT_NE (instance, nullptr) << bundle << ": " << error;
    return instance;
}

/** A hosted instance of a zam-plugins bundle, or null when zam-plugins is not installed (the test skips then). */
inline std::unique_ptr<juce::AudioPluginInstance> hostSystemPlugin (const juce::String& bundleName)
{
    const auto path = systemPlugin (bundleName);
    return path.isEmpty() ? nullptr : host (path);
}
} // namespace morlex::test
