#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "ProcessorScene.h"

#include <gtest/gtest.h>

#include <cmath>

// Last: it brings in Xlib, whose macros would break the headers above.
#include "support/HostDisplay.h"

namespace morlex
{
namespace
{
const float plusSixDb = juce::Decibels::decibelsToGain (6.0f);

/** One block of the test stream through the rack; how many samples did not come out at +6 dB. */
int play (RackProcessor& rack)
{
    juce::AudioBuffer<float> block (2, 256);
    test::fillStream (block, 0);
    juce::MidiBuffer midi;
    rack.processBlock (block, midi);
    int changed = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            changed += std::abs (block.getSample (ch, i) - plusSixDb * test::streamSample (i, ch)) > 1.0e-4f;
    return changed;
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
            test::setParameter (*rack->getChain().processorAt (0), "Gain", test::fixtureGain (6.0f));
            play (*rack);
        }
        EXPECT_NE (first->getChain().processorAt (0), second->getChain().processorAt (0));
        test::pumpMessages (300);

        // The rack that stays plays its own plug-in on as before.
        (firstGoesFirst ? first : second).reset();
        test::pumpMessages (100);
        auto& staying = first != nullptr ? *first : *second;
        EXPECT_EQ (staying.getChain().size(), 1);
        EXPECT_EQ (play (staying), 0);
        first.reset();
        second.reset();
    }
}

TEST (RackProcessorLifetime, ARackDestroyedWithAnEditorWindowClosingLeavesNothingBehind)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    auto& desktop = juce::Desktop::getInstance();
    const int windowsBefore = desktop.getNumComponents();
    {
        test::ProcessorScene scene;
        auto rack = scene.make();
        test::appendHosted (rack->getChain(), fixtures::kFxGain);
        test::appendHosted (rack->getChain(), fixtures::kFxGain);
        const auto& hooks = rack->getBridge().hooks();
        ASSERT_EQ (hooks.openPluginEditor (0), "");
        ASSERT_EQ (hooks.openPluginEditor (1), "");
        ASSERT_EQ (desktop.getNumComponents(), windowsBefore + 2);

        // The user closes one window; its posted close arrives after the rack is gone.
        rack->getEditorWindows().windowFor (rack->getChain().instanceIdAt (0))->closeButtonPressed();
        rack.reset();
        EXPECT_EQ (desktop.getNumComponents(), windowsBefore) << "both windows went with the rack";
        test::pumpMessages (200);
    }
    EXPECT_EQ (desktop.getNumComponents(), windowsBefore) << "the late close opened or left nothing";
}
} // namespace morlex
