#include "support/ChainTestSupport.h"
#include "FixturePaths.h"
#include "ProcessorScene.h"
#include "support/CrashGuardTestSupport.h"
#include "platform/WindowOwnership.h"
#include "surfaces/window/RackEditor.h"

#include <gtest/gtest.h>

// Last: it brings in Xlib, whose macros would break the headers above.
#include "support/HostDisplay.h"

namespace morlex
{
namespace
{
NativeWindow nativeOf (juce::Component& component)
{
    auto* peer = component.getPeer();
    return peer != nullptr ? (NativeWindow) reinterpret_cast<std::uintptr_t> (peer->getNativeHandle()) : 0;
}
} // namespace

TEST (RackProcessorWiring, EarlierSessionsAreExaminedOnlyWhenTheRackMayUseTheHub)
{
    for (const bool noHub : { true, false })
    {
        SCOPED_TRACE (noHub ? "MORLEX_NO_HUB set" : "hub allowed");
        test::TemporaryFolder data;
        const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
        const test::ScopedEnvironment hub ("MORLEX_NO_HUB", noHub ? std::optional<juce::String> ("yes") : std::nullopt);
        test::writeLoadingFile (data, "dead", { test::loadObject ("/plugins/Crashy.vst3", false) });

        RackProcessor rack;
        EXPECT_EQ (RackProcessor::hubAllowed(), ! noHub);
        EXPECT_EQ (rack.getCrashGuard().readSuspects().count ("/plugins/Crashy.vst3"), noHub ? 0u : 1u);
        // A rack that may use the hub gets its id; without a chat configuration it has no chat engine.
        EXPECT_EQ (rack.getHubId().length(), noHub ? 0 : 32);
        EXPECT_TRUE (rack.getHubId().containsOnly ("0123456789abcdef"));
        EXPECT_FALSE (rack.getChat()->hasEngine());
    }
}

TEST (RackProcessorWiring, TheRackWindowOwnsHostedEditorsUntilItClosesAndKeepsTheRackInUse)
{
    const test::HostDisplay display;
    if (! test::HostDisplay::available())
        GTEST_SKIP() << "needs an X display";
    {
        test::ProcessorScene scene;
        auto rack = scene.make();
        test::appendHosted (rack->getChain(), fixtures::kFxGain);
        const auto& hooks = rack->getBridge().hooks();
        EXPECT_TRUE (test::pumpUntil ([&] { return ! rack->getMeters().isActive(); }, 1000)) << "nobody uses the rack";

        // Without the rack's window the editor has no host window of this process to sit on.
        EXPECT_EQ (hooks.openPluginEditor (0), "");
        EXPECT_EQ (hooks.openEditorWindows(), std::vector<std::uint64_t> { rack->getChain().instanceIdAt (0) });
        hooks.closePluginEditor (0);
        EXPECT_TRUE (hooks.openEditorWindows().empty());

        // The host embeds the rack's own window in a window of its own.
        std::unique_ptr<juce::AudioProcessorEditor> editor (rack->createEditorIfNeeded());
        ASSERT_NE (dynamic_cast<RackEditor*> (editor.get()), nullptr);
        juce::DocumentWindow host ("Host", juce::Colours::grey, juce::DocumentWindow::allButtons, true);
        host.setContentNonOwned (editor.get(), true);
        host.setVisible (true);
        test::pumpMessages (200);

        EXPECT_EQ (hooks.openPluginEditor (0), "");
        auto* window = rack->getEditorWindows().windowFor (rack->getChain().instanceIdAt (0));
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getName(), "FxGain - Rack");
        EXPECT_EQ (getOwnerWindow (nativeOf (*window)), nativeOf (host));
        EXPECT_TRUE (test::pumpUntil ([&] { return rack->getMeters().isActive(); }, 1000));

        auto* rackEditor = dynamic_cast<RackEditor*> (editor.get());
        EXPECT_EQ (juce::JSON::toString (rackEditor->compareDuck ({ true }), true), R"({"ok": true})");
        EXPECT_TRUE (rack->getMute().muted.load());
        rackEditor->compareDuck ({ false });
        EXPECT_TRUE (rack->diagnosticsReport().contains ("1. FxGain ("));

        // The rack's window goes; the plug-in's window stays, above everything.
        host.clearContentComponent();
        editor.reset();
        EXPECT_EQ (getOwnerWindow (nativeOf (*window)), 0u);
        EXPECT_TRUE (window->isAlwaysOnTop());
        EXPECT_TRUE (window->isVisible());

        // Unloading the slot closes its window at once.
        rack->getChain().unloadSlot (0);
        EXPECT_TRUE (hooks.openEditorWindows().empty());
    }
}
} // namespace morlex
