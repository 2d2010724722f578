/*
 * Loads plug-ins through the hosting layer and checks what a host gets from them. The first test
 * compares the scanned description of Halvardin with fixed values, then makes an instance and
 * checks its real buses. The second sets a parameter on a gain fixture and measures the audio,
 * which shows that parameter changes and samples both pass through the layer.
 */
#include "HostedHalvardin.h"
#include "FixturePaths.h"
#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (PluginIdentity, HostsSeeTheHalvardinEffectWithStereoBuses)
{
    const test::HostedHalvardin halvardin; // its data folder, not the user's
    const auto description = test::describePlugin (fixtures::kHalvardin);
    ASSERT_TRUE (description.has_value());
    EXPECT_EQ (description->name, "Halvardin");
    EXPECT_EQ (description->manufacturerName, "Halvardin");
    EXPECT_EQ (description->version, "0.2.2");
    EXPECT_EQ (description->category, "Fx|Tools");
    EXPECT_EQ (description->pluginFormatName, "VST3");
    EXPECT_FALSE (description->isInstrument);
    EXPECT_EQ (description->numInputChannels, 2);
    EXPECT_EQ (description->numOutputChannels, 2);

    // The description holds what the scan reported; the instance is asked again because its buses
    // are what the host will really use.
    auto instance = halvardin.load();
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (instance->getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE (instance->acceptsMidi());
}

TEST (PluginIdentity, FixtureGainPluginLoadsThroughTheVst3Layer)
{
    juce::String error;
    auto gain = test::createPlugin (fixtures::kFxGain, 48000.0, 64, &error);
    ASSERT_NE (gain, nullptr) << error;
    gain->prepareToPlay (48000.0, 64);

    auto* parameter = gain->getParameters()[0];
    EXPECT_EQ (parameter->getName (128), "Gain");
    // Parameter values are normalised to 0..1, so +6 dB becomes 66 / 84, about 0.786.
    parameter->setValueNotifyingHost ((6.0f + 60.0f) / 84.0f); // +6 dB on a -60..+24 dB range

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    for (int i = 0; i < 64; ++i)
        buffer.setSample (0, i, 0.25f), buffer.setSample (1, i, 0.25f);
    gain->processBlock (buffer, midi);
    // +6 dB is a factor of about 1.995, so 0.25 should come out near 0.499.
    EXPECT_NEAR (buffer.getSample (0, 10), 0.25f * juce::Decibels::decibelsToGain (6.0f), 1.0e-4f);
    gain->releaseResources();
}
} // namespace morlex
