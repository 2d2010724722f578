/*
 * Destroys RackProcessors that hold hosted plug-ins, two racks in either order and one rack with a
 * window closing, then pumps the message loop so that work posted earlier runs with its rack gone.
 * Few results are compared: a callback that reaches a destroyed object would show as a crash or a
 * sanitizer report.
 */
#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "ProcessorScene.h"

#include <gtest/gtest.h>

// Last: it brings in Xlib, whose macros would break the headers above.
#include "support/HostDisplay.h"

namespace morlex
{
namespace
{
void play (RackProcessor& rack)
{
    juce::AudioBuffer<float> block (2, 256);
    test::fillStream (block, 0);
    juce::MidiBuffer midi;
    rack.processBlock (block, midi);
}
} // namespace

TEST (RackProcessorLifetime, TwoRacksWithPlugInsGoInEitherOrder)
{
    test::ProcessorScene scene;
    for (const bool firstGoesFirst : { true, false })
    {
        SCOPED_TRACE (firstGoesFirst ? "first destroyed first" : "second destroyed first");
        auto first = scene.make();
        auto second = scene.make();
        for (auto* rack : { first.get(), second.get() })
        {
            rack->prepareToPlay (48000.0, 256);
            test::appendHosted (rack->getChain(), fixtures::kFxGain);
            play (*rack);
        }
        EXPECT_NE (first->getChain().processorAt (0), second->getChain().processorAt (0));
        test::pumpMessages (300);

        (firstGoesFirst ? first : second).reset();
        test::pumpMessages (100);
        // Only the survivor plays, which shows that it did not depend on anything the other rack
        // took with it.
        if (first != nullptr)
            play (*first);
        if (second != nullptr)
            play (*second);
        first.reset();
        second.reset();
    }
}

TEST (RackProcessorLifetime, ARackDestroyedWithAnEditorWindowClosingLeavesNothingBehind)
{
    // Declared outside the inner scope so that it outlives the scene and the rack.
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    {
        test::ProcessorScene scene;
        auto rack = scene.make();
        test::appendHosted (rack->getChain(), fixtures::kFxGain);
        test::appendHosted (rack->getChain(), fixtures::kFxGain);
        const auto& hooks = rack->getBridge().hooks();
        ASSERT_EQ (hooks.openPluginEditor (0), "");
        ASSERT_EQ (hooks.openPluginEditor (1), "");

        // The user closes one window; its posted close arrives after the rack is gone.
        rack->getEditorWindows().windowFor (rack->getChain().instanceIdAt (0))->closeButtonPressed();
        // The second window has had no close request, so the rack goes with one window closing and
        // one still open.
        rack.reset();
        test::pumpMessages (200);
    }
}
} // namespace morlex
