#pragma once

#include "FixturePaths.h"
#include "catalogue/ParamAccess.h"
#include "rack/chain/RackChain.h"
#include "support/ChainTestSupport.h"
#include "support/HostedPlugins.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>

namespace morlex::test
{
/** A prepared chain of real hosted fixtures, and the audio it renders, for the state tests. */
struct RackStateScene
{
    static constexpr int blockSize = 256;
    static constexpr double sampleRate = 48000.0;

    RackChain chain { formatManager() };

    RackStateScene() { chain.prepare (sampleRate, blockSize, 2); }

    static juce::PluginDescription description (const char* bundle)
    {
        auto found = describePlugin (bundle);
        EXPECT_TRUE (found.has_value()) << bundle;
        return found.value_or (juce::PluginDescription());
    }

    /** Hosts the bundle and appends it to the chain; its instance id. */
    std::uint64_t add (const char* bundle)
    {
        juce::String error;
        auto slot = chain.makeSlot (createPlugin (bundle, sampleRate, blockSize, &error), description (bundle));
        EXPECT_NE (slot, nullptr) << error;
        if (slot == nullptr)
            return 0;
        const auto id = slot->instanceId;
        EXPECT_TRUE (chain.insertSlot (std::move (slot), 0));
        return id;
    }

    juce::AudioProcessorParameter& parameter (int slot, const juce::String& name)
    {
        if (auto* p = ParamAccess::findParameterByName (*chain.processorAt (slot), name))
            return *p;
        ADD_FAILURE() << "no parameter " << name;
        return *chain.processorAt (slot)->getParameters()[0];
    }

    /**
        The last of a few blocks of one repeating input, so that ramps have settled and
        delay lines hold the same signal whatever ran before.
    */
    juce::AudioBuffer<float> render()
    {
        waitForReportedLatencies (chain);
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        for (int pass = 0; pass < 40; ++pass)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const auto phase = juce::MathConstants<float>::twoPi * (float) i / (float) blockSize;
                block.setSample (0, i, 0.5f * std::sin (phase * 3.0f));
                block.setSample (1, i, 0.25f * std::cos (phase * 5.0f));
            }
            chain.process (block, midi, nullptr);
        }
        return block;
    }
};

/** Whether two renders match sample for sample, within float noise. */
inline ::testing::AssertionResult sameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (std::abs (a.getSample (ch, i) - b.getSample (ch, i)) > 1.0e-5f)
                return ::testing::AssertionFailure() << "channel " << ch << " sample " << i << ": "
                                                     << a.getSample (ch, i) << " vs " << b.getSample (ch, i);
    return ::testing::AssertionSuccess();
}

/** The FxState fixture's state-call counters, read from its loaded module. */
struct StateFixtureCalls
{
    static void* module()
    {
        const auto so = juce::File (fixtures::kFxState).getChildFile ("Contents/x86_64-linux/FxState.so");
        return ::dlopen (so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    }

    static bool loaded() { return module() != nullptr; }

    template <typename Fn>
    static Fn* symbol (const char* name)
    {
        auto* handle = module();
        EXPECT_NE (handle, nullptr) << "FxState is not loaded";
        return handle != nullptr ? reinterpret_cast<Fn*> (::dlsym (handle, name)) : nullptr;
    }

    /** Instances made of the fixture so far in this process; 0 while it was never loaded. */
    static int instancesMade() { return loaded() ? symbol<int()> ("halvardinStateFixtureInstances")() : 0; }

    static int gets() { return symbol<int (int)> ("halvardinStateFixtureCalls") (0); }
    static int sets() { return symbol<int (int)> ("halvardinStateFixtureCalls") (1); }
    static void reset() { symbol<void()> ("halvardinStateFixtureReset")(); }
    static void failRestoreAfter (int restoresFirst) { symbol<void (int)> ("halvardinStateFixtureFailRestore") (restoresFirst); }
};
} // namespace morlex::test
