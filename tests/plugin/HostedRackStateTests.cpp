#include "support/ChainTestSupport.h"
#include "HostedHalvardin.h"
#include "HostedRackState.h"

#include <gtest/gtest.h>

#include <vector>

namespace morlex
{
namespace
{
/** The rack of this test: a compressor of zam-plugins, then two fixtures of our own. */
std::vector<test::Link> rackLinks()
{
    return { { test::systemPlugin ("ZamCompX2.vst3"), {}, 0.0f },
             { fixtures::kFxGain, "Gain", test::fixtureGain (6.0f) },
             { fixtures::kFxLatency, {}, 0.0f } };
}

/**
    The same plug-ins hosted one after another, as a host would chain them itself: each made
    from its bundle and given the saved state and exact parameter values of its slot in the
    project state document.
*/
struct DirectChain
{
    DirectChain (const std::vector<test::Link>& links, const juce::String& document)
    {
        const auto slots = juce::JSON::parse (document)["slots"];
        EXPECT_EQ (slots.size(), (int) links.size());
        for (int i = 0; i < (int) links.size() && i < slots.size(); ++i)
        {
            auto instance = test::createPlugin (links[(size_t) i].bundle, 48000.0, 512);
            EXPECT_NE (instance, nullptr) << links[(size_t) i].bundle;
            if (instance == nullptr)
                continue;
            juce::MemoryBlock state;
            state.fromBase64Encoding (slots[i]["state_b64"].toString());
            instance->setStateInformation (state.getData(), (int) state.getSize());
            if (auto* values = slots[i]["exact_params"].getDynamicObject())
                for (const auto& [key, value] : values->getProperties())
                    if (auto* parameter = instance->getParameters()[key.toString().substring (1).getIntValue()])
                        parameter->setValueNotifyingHost (value.toString().fromFirstOccurrenceOf (":", false, false).getFloatValue());
            instance->prepareToPlay (48000.0, 512);
            instances.push_back (std::move (instance));
        }
    }

    ~DirectChain()
    {
        for (auto& instance : instances)
            instance->releaseResources();
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        for (auto& instance : instances)
            instance->processBlock (buffer, midi);
    }

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
};

/** A few seconds of a test stream through a processor, block by block. */
template <typename Process>
std::vector<float> render (Process&& process)
{
    std::vector<float> out;
    for (int block = 0; block < 200; ++block)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        test::fillStream (buffer, (juce::int64) block * 512);
        process (buffer);
        for (int channel = 0; channel < 2; ++channel)
            out.insert (out.end(), buffer.getReadPointer (channel), buffer.getReadPointer (channel) + 512);
    }
    return out;
}

/**
    The largest difference between the rack's output and the reference's, each rendered on its own.
    The rack prepares its slots on the message thread and then reports the chain's latency; the
    render waits for that report, so no block passes an unprepared slot through.
*/
float largestDifference (juce::AudioPluginInstance& rack, const std::vector<test::Link>& links, const juce::String& document,
                         int latencyOnceReady)
{
    rack.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (test::drainMessages());
    EXPECT_TRUE (test::pumpUntil ([&] { return rack.getLatencySamples() == latencyOnceReady; }, 10000));
    juce::MidiBuffer midi;
    const auto got = render ([&] (juce::AudioBuffer<float>& buffer) { rack.processBlock (buffer, midi); });
    rack.releaseResources();

    DirectChain reference (links, document);
    const auto want = render ([&] (juce::AudioBuffer<float>& buffer) { reference.process (buffer); });
    float largest = 0.0f;
    for (size_t i = 0; i < got.size(); ++i)
        largest = juce::jmax (largest, std::abs (got[i] - want[i]));
    return largest;
}
} // namespace

TEST (HostedRack, ARestoredRackSoundsLikeTheSameChainAndSavesTheSameBytesAgain)
{
    if (test::systemPlugin ("ZamCompX2.vst3").isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";
    const auto links = rackLinks();
    const auto state = test::savedRack (links);
    ASSERT_GT (state.getSize(), 0u);

    test::HostedHalvardin host;
    auto first = host.load();
    ASSERT_NE (first, nullptr);
    const auto savedByFirst = test::restore (*first, state);
    EXPECT_LT (largestDifference (*first, links, test::documentIn (state), 100), 1.0e-5f);

    // The host learns the latency the restored fixture takes on.
    first->prepareToPlay (48000.0, 512);
    EXPECT_TRUE (test::pumpUntil ([&] { return first->getLatencySamples() == 100; }, 10000));
    first->releaseResources();

    // What the first instance saved, a second one restores and saves again byte for byte.
    auto second = host.load();
    ASSERT_NE (second, nullptr);
    const auto savedBySecond = test::restore (*second, savedByFirst);
    EXPECT_TRUE (test::documentIn (savedByFirst).contains ("\"name\": \"session\""));
    EXPECT_EQ (test::documentIn (savedBySecond), test::documentIn (savedByFirst));
    EXPECT_EQ (savedBySecond, savedByFirst);
    EXPECT_LT (largestDifference (*second, links, test::documentIn (state), 100), 1.0e-5f);
}

TEST (HostedRack, InSafeModeARestoredRackLoadsNothingAndKeepsItsSlots)
{
    const std::vector<test::Link> links { { fixtures::kFxGain, "Gain", test::fixtureGain (6.0f) } };
    const auto state = test::savedRack (links);
    ASSERT_GT (state.getSize(), 0u);

    test::HostedHalvardin host;
    const test::ScopedEnvironment safe ("MORLEX_SAFE_MODE", juce::String ("1"));
    auto rack = host.load();
    ASSERT_NE (rack, nullptr);
    const auto saved = test::restore (*rack, state);
    EXPECT_TRUE (test::documentIn (saved).contains ("FxGain")) << test::documentIn (saved);

    // No plug-in runs: the audio passes dry, and the slot's saved data is kept for later.
    EXPECT_EQ (largestDifference (*rack, {}, R"({"slots": []})", 0), 0.0f);
    const auto savedAgain = test::restore (*rack, saved);
    EXPECT_EQ (savedAgain, saved);
}
} // namespace morlex
