#pragma once

#include "support/HostedPlugins.h"

#include "FixturePaths.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace morlex::test
{
/** A fixture instance prepared as the probe's own instance is: at 48 kHz in blocks of 512. */
inline std::unique_ptr<juce::AudioPluginInstance> preparedPlugin (const char* bundle)
{
    auto instance = createPlugin (bundle, 48000.0, 512);
    if (instance != nullptr)
    {
        instance->prepareToPlay (48000.0, 512);
        // A hosted plug-in's latency reaches the host through the message loop.
        if (juce::String (bundle) == fixtures::kFxLatency)
            pumpUntil ([&] { return instance->getLatencySamples() == 100; }, 5000);
    }
    return instance;
}
} // namespace morlex::test
