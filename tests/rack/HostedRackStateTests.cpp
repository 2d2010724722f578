#include "ChainTestSupport.h"
#include "HostedHalvardin.h"
#include "ProcessorScene.h"

#include <gtest/gtest.h>

#include <vector>

namespace morlex
{
namespace
{
struct Link
{
    juce::String bundle;
    juce::String parameter; // empty: the plug-in's defaults
    float value = 0.0f;
};

/** The rack of this test: a compressor of zam-plugins, then two fixtures of our own. */
std::vector<Link> rackLinks()
{
    return { { test::systemPlugin ("ZamCompX2.vst3"), {}, 0.0f },
             { fixtures::kFxGain, "Gain", test::fixtureGain (6.0f) },
             { fixtures::kFxLatency, {}, 0.0f } };
}

/** The plug-in's state as the framework's VST3 host keeps it in a project: the component's state
    in base64 inside its own small XML document. */
juce::MemoryBlock asHostStores (const juce::MemoryBlock& pluginState)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (pluginState.toBase64Encoding());
    juce::MemoryBlock stored;
    juce::AudioProcessor::copyXmlToBinary (state, stored);
    return stored;
}

/** The project state document inside what the host keeps, up to its zero byte. */
juce::String documentIn (const juce::MemoryBlock& stored)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (stored.getData(), (int) stored.getSize());
    if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());
    return juce::String::fromUTF8 ((const char*) component.getData(),
                                   (int) strnlen ((const char*) component.getData(), component.getSize()));
}

/** The project state a host keeps for a rack of these links, as a rack of this library writes it. */
juce::MemoryBlock savedRack (const std::vector<Link>& links)
{
    test::ProcessorScene scene;
    auto writer = scene.make();
    auto& chain = writer->getChain();
    for (const auto& link : links)
    {
        auto slot = test::hostedSlot (chain, link.bundle);
        if (slot == nullptr)
            return {};
        if (link.parameter.isNotEmpty())
            test::setParameter (*slot->instance, link.parameter, link.value);
        chain.insertSlot (std::move (slot), 0);
    }
    writer->getSession().rebuild (nullptr);

    juce::MemoryBlock state;
    writer->getStateInformation (state);
    return asHostStores (state);
}

/**
    The same plug-ins hosted one after another, as a host would chain them itself: each made
    from its bundle and given the saved state and exact parameter values of its slot in the
    project state document.
*/
struct DirectChain
{
    DirectChain (const std::vector<Link>& links, const juce::String& document)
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

/** Restores the bytes as a host does; asking for the state on the message thread applies the restore. */
juce::MemoryBlock restore (juce::AudioPluginInstance& rack, const juce::MemoryBlock& state)
{
    rack.setStateInformation (state.getData(), (int) state.getSize());
    juce::MemoryBlock saved;
    rack.getStateInformation (saved);
    test::pumpMessages (100);
    saved.reset();
    rack.getStateInformation (saved);
    return saved;
}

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

/** The largest difference between the rack's output and the reference's, each rendered on its own. */
float largestDifference (juce::AudioPluginInstance& rack, const std::vector<Link>& links, const juce::String& document)
{
    rack.prepareToPlay (48000.0, 512);
    test::pumpMessages (100);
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
    const auto state = savedRack (links);
    ASSERT_GT (state.getSize(), 0u);

    test::HostedHalvardin host;
    auto first = host.load();
    ASSERT_NE (first, nullptr);
    const auto savedByFirst = restore (*first, state);
    EXPECT_LT (largestDifference (*first, links, documentIn (state)), 1.0e-5f);

    // The host learns the latency the restored fixture takes on.
    first->prepareToPlay (48000.0, 512);
    EXPECT_TRUE (test::pumpUntil ([&] { return first->getLatencySamples() == 100; }, 2000));
    first->releaseResources();

    // What the first instance saved, a second one restores and saves again byte for byte.
    auto second = host.load();
    ASSERT_NE (second, nullptr);
    const auto savedBySecond = restore (*second, savedByFirst);
    EXPECT_TRUE (documentIn (savedByFirst).contains ("\"name\": \"session\""));
    EXPECT_EQ (documentIn (savedBySecond), documentIn (savedByFirst));
    EXPECT_EQ (savedBySecond, savedByFirst);
    EXPECT_LT (largestDifference (*second, links, documentIn (state)), 1.0e-5f);
}

TEST (HostedRack, InSafeModeARestoredRackLoadsNothingAndKeepsItsSlots)
{
    const std::vector<Link> links { { fixtures::kFxGain, "Gain", test::fixtureGain (6.0f) } };
    const auto state = savedRack (links);
    ASSERT_GT (state.getSize(), 0u);

    test::HostedHalvardin host;
    const test::ScopedEnvironment safe ("MORLEX_SAFE_MODE", juce::String ("1"));
    auto rack = host.load();
    ASSERT_NE (rack, nullptr);
    const auto saved = restore (*rack, state);
    EXPECT_TRUE (documentIn (saved).contains ("FxGain")) << documentIn (saved);

    // No plug-in runs: the audio passes dry, and the slot's saved data is kept for later.
    EXPECT_EQ (largestDifference (*rack, {}, R"({"slots": []})"), 0.0f);
    const auto savedAgain = restore (*rack, saved);
    EXPECT_EQ (savedAgain, saved);
}
} // namespace morlex
