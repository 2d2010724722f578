#pragma once

#include "catalogue/ParamAccess.h"
#include "rack/chain/RackChain.h"
#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace morlex
{
namespace test
{
/** A slot around a freshly hosted instance of the bundle; null (and a test failure) when it cannot load. */
inline RackChain::SlotPtr hostedSlot (RackChain& chain, const juce::String& bundle, double rate = 48000.0, int block = 512)
{
    juce::String error;
    auto description = describePlugin (bundle);
    auto instance = createPlugin (bundle, rate, block, &error);
    EXPECT_TRUE (description.has_value() && instance != nullptr) << bundle << ": " << error;
    if (! description || instance == nullptr)
        return nullptr;
    return chain.makeSlot (std::move (instance), *description);
}

/**
    The description a scan made of a fixture before it went bad: a plug-in that throws while
    it is constructed cannot be described by instantiating it, so the fixture is spared its
    misbehaviour while it is described.
*/
inline std::optional<juce::PluginDescription> describeSpared (const juce::String& bundle)
{
    ::setenv ("HALVARDIN_FIXTURE_SPARE", "1", 1);
    auto description = describePlugin (bundle);
    ::unsetenv ("HALVARDIN_FIXTURE_SPARE");
    return description;
}

/**
    A hosted plug-in reports a new latency through a message of its own, which the host takes in
    on a later turn of the message loop. Waits until every fixture with a "Latency" parameter
    reports the latency it names, then lets the chain take the latencies in.
*/
inline void waitForReportedLatencies (RackChain& chain)
{
    for (int i = 0; i < chain.size(); ++i)
        if (auto* instance = chain.processorAt (i))
            if (auto* latency = ParamAccess::findParameterByName (*instance, "Latency"))
            {
                const int expected = latency->getCurrentValueAsText().getIntValue();
                EXPECT_TRUE (pumpUntil ([&] { return instance->getLatencySamples() == expected; }, 10000)) << i;
            }
    drainMessages();
    chain.updateLatency();
}

/**
    Appends a hosted instance of the bundle and returns its slot index. A VST3 plug-in reports
    the latency it takes on in preparation through the message loop, so the loop runs briefly
    and the chain reads the latency again, as the processor's timer does.
*/
inline int appendHosted (RackChain& chain, const juce::String& bundle)
{
    EXPECT_TRUE (chain.insertSlot (hostedSlot (chain, bundle), 0)) << bundle;
    waitForReportedLatencies (chain);
    chain.updateLatency();
    return chain.size() - 1;
}

/** One block of 0.5 through the chain; the first sample of the left channel comes back. */
inline float playOnce (RackChain& chain, int length = 256)
{
    juce::AudioBuffer<float> block (2, length);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.5f, length);
    juce::MidiBuffer midi;
    chain.process (block, midi, nullptr);
    return block.getSample (0, 0);
}

/** Sets a parameter by name to a normalised value, as a host would. */
inline void setParameter (juce::AudioProcessor& instance, const juce::String& name, float normalised)
{
    if (auto* parameter = ParamAccess::findParameterByName (instance, name))
        parameter->setValueNotifyingHost (normalised);
    else
        ADD_FAILURE() << "no parameter " << name;
}

/** The fixture gain's normalised value for a gain in dB (its range is -60..+24 dB). */
inline float fixtureGain (float db) { return (db + 60.0f) / 84.0f; }

/** A test signal whose every sample is unique: sample k of the stream is (k % 1000 + 1) / 1000 on the left. */
inline float streamSample (juce::int64 k, int channel)
{
    const auto v = (float) (k % 1000 + 1) / 1000.0f;
    return channel == 0 ? v : -0.5f * v;
}

inline void fillStream (juce::AudioBuffer<float>& buffer, juce::int64 first)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, streamSample (first + i, ch));
}
} // namespace test
} // namespace morlex
