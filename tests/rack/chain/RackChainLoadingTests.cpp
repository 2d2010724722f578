/*
 * Checks loadPlugin from description to usable slot: which layouts are accepted, which error text
 * a refusal gives, and how saved states or values are restored. A successful load returns a slot
 * that the caller then hands to insertSlot; a failed one returns null and fills the error string.
 * With a crash guard set, each load is also recorded in a file, and the tests read that file to
 * see that no record stays open.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "support/PluginDescriptions.h"
#include "support/ScratchSpace.h"
#include "catalogue/CrashGuard.h"
#include "catalogue/ParamAccess.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morlex
{
namespace
{
/** A crash guard over a data folder of its own, removed afterwards. */
struct GuardedFolder
{
    // The scratch folder is declared before the guard and is therefore built first, so its path is
    // ready when the guard is constructed.
    GuardedFolder() : guard (std::make_unique<CrashGuard> (scratch.get())) {}

    /** Loads recorded in the loading file that were never marked set up. */
    int openLoads() const
    {
        int open = 0;
        // The file is read again on each call, so the count shows what is on disk. An entry
        // without a "set_up" field converts to false and counts as open.
        for (const auto& load : CrashGuard::readLoads (CrashGuard::readJsonObject (guard->loadingFile())))
            open += ! (bool) load["set_up"];
        return open;
    }

    test::TemporaryFolder scratch; // goes after the guard
    std::unique_ptr<CrashGuard> guard;
};

float parameterValue (juce::AudioProcessor& instance, const juce::String& name)
{
    auto* parameter = ParamAccess::findParameterByName (instance, name);
    // Normalised values lie between 0 and 1, so -1 cannot be taken for a real value, and a missing
    // parameter fails the comparison.
    return parameter != nullptr ? parameter->getValue() : -1.0f;
}
} // namespace

TEST (RackChainLoading, EachKindOfPlugInLoadsWithALayoutTheRackCanRunOrSaysWhyNot)
{
    struct Case
    {
        juce::String bundle;
        RackChain::SlotLayout layout;
        const char* error;
    };
    // For a bundle that fails, the layout stays empty and is not compared, because the loop goes
    // on to the next case once the error was checked.
    const Case cases[] = {
        { fixtures::kFxGain, { 2, 2, 2, 2 }, "" },
        { fixtures::kFxMono, { 1, 1, 1, 1 }, "" },
        { test::systemPlugin ("ZamComp.vst3"), { 1, 1, 1, 1 }, "" },
        { fixtures::kFxSidechain, { 2, 2, 2, 2 }, "" }, // the side chain is switched off
        { fixtures::kFxLatency, { 2, 2, 2, 2 }, "" },
        { fixtures::kFxNoInput, {}, "plugin cannot be configured for 2-channel audio "
                                    "(ended up with main 0 in / 2 out, total 0 in / 2 out)" },
        { fixtures::kFxThrowConstruct, {}, "plugin threw while loading: fixture refuses to be constructed" },
        { fixtures::kFxThrowPrepare, {}, "plugin threw while loading: fixture refuses to prepare" },
    };
    // Declared before the chain, the guard is destroyed after it, so the raw pointer given to
    // setCrashGuard stays valid for the chain's whole life.
    GuardedFolder records;
    RackChain chain (test::formatManager());
    chain.setCrashGuard (records.guard.get());
    chain.prepare (48000.0, 256, 2);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        ASSERT_TRUE (c.bundle.isNotEmpty()) << "zam-plugins is not installed";
        const auto description = test::describeSpared (c.bundle);
        ASSERT_TRUE (description.has_value());

        // The string starts with old text to show that a successful load clears it and does not
        // merely leave it alone.
        juce::String error = "stale";
        auto slot = chain.loadPlugin (*description, nullptr, nullptr, error);
        EXPECT_EQ (records.openLoads(), 0) << "the crash guard's record is closed on every way out";
        if (juce::String (c.error).isNotEmpty())
        {
            EXPECT_EQ (slot, nullptr);
            EXPECT_EQ (error, c.error);
            continue;
        }
        ASSERT_NE (slot, nullptr) << error;
        EXPECT_EQ (error, "");
        EXPECT_EQ (slot->layout, c.layout);
        EXPECT_NE (slot->instanceId, 0u);
        // The slot has one entry of value strings for each parameter of its instance, so the two
        // can be indexed alike.
        EXPECT_EQ (slot->valueStrings.strings.size(), (size_t) slot->instance->getParameters().size());
        EXPECT_TRUE (chain.insertSlot (std::move (slot), 0));
    }
    // Five of the eight cases load. The three that fail add nothing to the chain.
    EXPECT_EQ (chain.size(), 5);

    // Whatever failed, the rack keeps running what loaded.
    test::pumpMessages (20);
    // FxLatency accounts for all of the 100 samples; the other four slots add none.
    EXPECT_EQ (chain.latencySamples(), 100);
    juce::AudioBuffer<float> block (2, 256);
    for (int b = 0; b < 4; ++b)
    {
        // Each block continues the stream where the last one ended. After four blocks, 1024
        // samples have gone in, well past the 100 samples of latency, so the last block must carry
        // signal.
        test::fillStream (block, b * 256);
        juce::MidiBuffer midi;
        chain.process (block, midi, nullptr);
    }
    EXPECT_GT (block.getMagnitude (0, 0, 256), 0.0f);
    EXPECT_EQ (chain.unpreparedPieceCount(), 0u);
}

TEST (RackChainLoading, ASavedStateOrSavedValuesComeBackWithTheLoad)
{
    RackChain chain (test::formatManager());
    chain.prepare (48000.0, 256, 2);
    const auto description = *test::describePlugin (fixtures::kFxGain);

    juce::String error;
    auto original = chain.loadPlugin (description, nullptr, nullptr, error);
    ASSERT_NE (original, nullptr) << error;
    test::setParameter (*original->instance, "Gain", test::fixtureGain (6.0f));
    juce::MemoryBlock state;
    original->instance->getStateInformation (state);
    // The state block and the exact values are both taken from the original after its gain was
    // set, so both describe the same 6 dB.
    const auto exact = ParamAccess::exactValuesJson (*original->instance);

    auto restored = chain.loadPlugin (description, &state, &exact, error);
    ASSERT_NE (restored, nullptr) << error;
    EXPECT_NEAR (parameterValue (*restored->instance, "Gain"), test::fixtureGain (6.0f), 1.0e-6f);

    // Without a state block the values are set by their keys, as the tools write them.
    const auto values = juce::JSON::parse (R"({"Gain": "norm:0.25"})");
    auto fromValues = chain.loadPlugin (description, nullptr, &values, error);
    ASSERT_NE (fromValues, nullptr) << error;
    EXPECT_NEAR (parameterValue (*fromValues->instance, "Gain"), 0.25f, 1.0e-6f);
    // Two loads of the same description are separate instances with ids of their own.
    EXPECT_NE (fromValues->instanceId, restored->instanceId);
}

TEST (RackChainLoading, WithoutACrashGuardLoadsWorkTheSameAndFailuresStayValues)
{
    RackChain chain (test::formatManager());
    chain.prepare (48000.0, 256, 2);
    juce::String error;
    auto slot = chain.loadPlugin (*test::describePlugin (fixtures::kFxGain), nullptr, nullptr, error);
    EXPECT_NE (slot, nullptr) << error;

    // Nothing exists at this path, so the load fails. It reports that through a null slot and an
    // error text and lets no exception out, also without a crash guard.
    const auto missing = test::vst3Description ("Nowhere", "/nonexistent/Nowhere.vst3");
    EXPECT_EQ (chain.loadPlugin (missing, nullptr, nullptr, error), nullptr);
    EXPECT_TRUE (error.isNotEmpty());
}
} // namespace morlex
