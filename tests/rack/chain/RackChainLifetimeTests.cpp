/*
 * Checks how long slots and their plug-in instances live: during a tool call, when the retiring
 * hook throws, when the chain is destroyed, and after a plug-in threw while processing. A removed
 * slot goes first to the retiring hook and is destroyed afterwards, which is put off while a
 * UseGuard is alive. Where a test must know whether a slot still exists, it puts a shared JSON
 * object into the slot and compares the object's reference count with the count it had alone.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "support/LogCapture.h"
#include "support/ThrowingFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace morlex
{
TEST (RackChainLifetime, ASlotRemovedDuringAToolCallStaysAliveUntilTheOutermostGuardEnds)
{
    RackChain chain (test::formatManager());
    std::vector<juce::AudioPluginInstance*> retired;
    // The hook stores only the address, which is enough to tell which instance was retired and
    // does not keep it alive.
    chain.setRetiringHook ([&] (juce::AudioPluginInstance& instance) { retired.push_back (&instance); });

    // The slot's saved JSON is shared with the test: its reference count shows whether the slot lives.
    juce::var marker (new juce::DynamicObject());
    // The baseline is read while the test holds the one reference. getDynamicObject returns a
    // plain pointer and does not add to the count, so any rise later comes from the slot's copy.
    const auto alone = marker.getDynamicObject()->getReferenceCount();
    auto slot = test::hostedSlot (chain, fixtures::kFxGain);
    ASSERT_NE (slot, nullptr);
    slot->heldSlotJson = marker;
    ASSERT_TRUE (chain.insertSlot (std::move (slot), 0));

    {
        const RackChain::UseGuard outer (chain);
        auto* instance = chain.processorAt (0);
        {
            // The slot is unloaded under the inner guard, and that guard ends first. Destruction
            // must wait for the outer one, because a caller further up may still be using the
            // instance.
            const RackChain::UseGuard inner (chain);
            chain.unloadSlot (0);
        }
        EXPECT_EQ (chain.size(), 0);
        ASSERT_EQ (retired.size(), 1u);
        EXPECT_EQ (retired[0], instance) << "the retiring hook runs when the slot leaves";
        // A count above the baseline means that the slot still holds its JSON, although the chain
        // already reports a size of 0.
        EXPECT_GT (marker.getDynamicObject()->getReferenceCount(), alone);
        EXPECT_EQ (instance->getName(), "FxGain") << "the instance is still usable";
    }
    EXPECT_EQ (marker.getDynamicObject()->getReferenceCount(), alone) << "destroyed when the last guard ended";
}

TEST (RackChainLifetime, AThrowingRetiringHookIsLoggedAndTheEditGoesOn)
{
    const test::LogCapture log;
    RackChain chain (test::formatManager());
    // An exception derived from std::exception has its message added to the log line. The int
    // thrown further down carries no text, so its line ends after "threw".
    chain.setRetiringHook ([] (juce::AudioPluginInstance&) { throw std::runtime_error ("boom"); });
    test::appendHosted (chain, fixtures::kFxGain);
    test::appendHosted (chain, fixtures::kFxGain);

    chain.unloadSlot (0);
    // The size has dropped from 2 to 1, so the slot was removed although its hook threw.
    EXPECT_EQ (chain.size(), 1);
    EXPECT_TRUE (log.lines().contains ("[RackChain] the instance-retiring hook threw: boom")) << log.lines().joinIntoString ("\n");

    chain.setRetiringHook ([] (juce::AudioPluginInstance&) { throw 42; });
    chain.unloadSlot (0);
    EXPECT_EQ (chain.size(), 0);
    EXPECT_TRUE (log.lines().contains ("[RackChain] the instance-retiring hook threw"));
}

TEST (RackChainLifetime, DestroyingTheChainRetiresEverySlotAndIgnoresPostedJobs)
{
    // The counter lives outside the inner scope because the hook runs while the chain is being
    // destroyed, and the result is read after that.
    int retired = 0;
    {
        RackChain chain (test::formatManager());
        chain.setRetiringHook ([&] (juce::AudioPluginInstance&) { ++retired; });
        test::appendHosted (chain, fixtures::kFxGain);
        test::appendHosted (chain, fixtures::kFxLatency);
        // The placeholder holds no instance, so the hook is not called for it: three slots, but
        // two retirements.
        chain.insertSlot (chain.makePlaceholder ({}, {}, "missing", false), 0);

        // A prepare from another thread posts its job; the chain is gone before it runs.
        std::thread host ([&] { chain.prepare (48000.0, 256, 2); });
        // Joining here ends the call to prepare before the chain is destroyed. What is left over
        // is the posted job, not a thread still using the chain.
        host.join();
    }
    EXPECT_EQ (retired, 2);

    // The orphaned job finds the chain gone: it retires, prepares and logs nothing.
    const test::LogCapture log;
    // Running the message queue gives the orphaned job its chance. The capture was started after
    // the chain was gone, so a line in it could come from the job but not from the destruction.
    test::pumpMessages (50);
    EXPECT_EQ (retired, 2);
    EXPECT_TRUE (log.lines().isEmpty()) << log.lines().joinIntoString ("\n");
}

TEST (RackChainLifetime, WhatAPlugInThrewWhileProcessingGoesWithItsSlotOrWithTheChain)
{
    // Both ways for a slot to go are tried with an exception still waiting, since either could
    // leave it, or the slot, behind.
    for (const bool unloadFirst : { true, false })
    {
        SCOPED_TRACE (unloadFirst ? "slot unloaded" : "chain destroyed");
        // The slot's saved JSON is shared with the test: its reference count shows whether the
        // slot, and with it what its plug-in threw, still lives.
        juce::var marker (new juce::DynamicObject());
        const auto alone = marker.getDynamicObject()->getReferenceCount();
        {
            RackChain chain (test::formatManager());
            chain.prepare (48000.0, 256, 2);
            auto slot = test::hostedSlot (chain, fixtures::kFxThrow);
            ASSERT_NE (slot, nullptr);
            slot->heldSlotJson = marker;
            ASSERT_TRUE (chain.insertSlot (std::move (slot), 0));
            test::setThrowIn (*chain.processorAt (0), test::ThrowIn::process);
            test::playOnce (chain);
            // An exception while processing sets the same flag as invalid audio.
            // handleInvalidAudio is not called before the slot goes, so the incident is still open
            // at that point.
            ASSERT_TRUE (chain.slotInfos()[0].invalidOutput) << "what it threw waits for the timer";
            ASSERT_EQ (chain.processExceptionCount(), 1u);
            if (unloadFirst)
            {
                chain.unloadSlot (0);
                EXPECT_EQ (marker.getDynamicObject()->getReferenceCount(), alone) << "gone with the slot";
                // Unloading also drops the open incident; a notice here would speak of a slot that
                // no longer exists.
                EXPECT_TRUE (chain.handleInvalidAudio (1'000'000).empty()) << "nothing is left for the timer";
            }
            else
                EXPECT_GT (marker.getDynamicObject()->getReferenceCount(), alone);
        }
        EXPECT_EQ (marker.getDynamicObject()->getReferenceCount(), alone) << "nothing outlives the chain";
    }
}
} // namespace morlex
