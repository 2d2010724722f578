/*
 * Opens, refuses and closes the editor windows of plug-ins hosted in a chain, using real fixture
 * plug-ins on an X display. The fixture fills the chain, and the tests then address a plug-in in
 * two ways: by slot number when opening or closing, and by instance id when looking up its window,
 * since ids stay with a plug-in while slots shift. open answers with an empty string on success
 * and with the reason otherwise. The later tests follow a window's lifetime: when its slot is
 * unloaded, when its close button is pressed, and when the rack's own window goes away.
 */
#include "FixturePaths.h"
#include "surfaces/window/HostedEditorWindows.h"
#include "platform/WindowOwnership.h"
#include "rack/chain/RackChain.h"
#include "support/HostedPlugins.h"
#include "support/LogCapture.h"
#include "support/ThrowingFixture.h"

#include <gtest/gtest.h>

// Last: it brings in Xlib, whose macros would break the headers above.
#include "support/HostDisplay.h"


namespace morlex
{
namespace
{
// Gives 0 for a component that is not on the desktop, which is why callers check for 0 before
// comparing owners. For a nested component getPeer finds the window around it.
NativeWindow nativeOf (juce::Component& component)
{
    auto* peer = component.getPeer();
    return peer != nullptr ? (NativeWindow) reinterpret_cast<std::uintptr_t> (peer->getNativeHandle()) : 0;
}

/** A chain of fixture plug-ins with the editor windows of the rack, as a processor holds them,
    on the display as a host sets it up. */
class EditorWindowsScene : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test has to check for the
        // display itself.
        if (! test::HostDisplay::available())
            GTEST_SKIP() << "needs an X display";
        chain.prepare (48000.0, 256, 2);
    }

    void TearDown() override
    {
        // Slot 0 is unloaded again and again because the remaining slots move down. This happens
        // while the windows member still exists, so windows left open by a test are closed along
        // with their plug-ins.
        while (chain.size() > 0)
            chain.unloadSlot (0);
    }

    std::uint64_t addGain (const juce::String& manufacturer = {}) { return addHosted (fixtures::kFxGain, manufacturer); }

    // The tests count on slots standing in the order they were added: the first plug-in is slot 0,
    // the next slot 1.
    std::uint64_t addHosted (const juce::String& bundle, const juce::String& manufacturer = {})
    {
        auto description = test::describePlugin (bundle);
        auto instance = test::createPlugin (bundle, 48000.0, 256);
        EXPECT_NE (instance, nullptr);
        // Only the description changes; the instance is still the fixture plug-in. That lets a
        // test pose as another maker without having its plug-in.
        if (manufacturer.isNotEmpty())
            description->manufacturerName = manufacturer;
        auto slot = chain.makeSlot (std::move (instance), *description);
        // Read now, because the slot is moved into the chain on the next line.
        const auto id = slot->instanceId;
        EXPECT_TRUE (chain.insertSlot (std::move (slot), 0));
        return id;
    }

    // Members are destroyed in reverse order: the windows first, then the chain they were built
    // on, and the display last.
    const test::HostDisplay display;
    RackChain chain { test::formatManager() };
    HostedEditorWindows windows { chain };
};
} // namespace

TEST_F (EditorWindowsScene, OpeningAnEditorTwiceKeepsOneWindowTitledWithTheRack)
{
    const auto id = addGain();
    EXPECT_EQ (windows.open (0, "Drums", nullptr), "");
    auto* window = windows.windowFor (id);
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "FxGain - Drums");
    EXPECT_NE (window->getContentComponent(), nullptr);

    // A second open must answer with success and leave the same window in place, not build
    // another.
    EXPECT_EQ (windows.open (0, "Drums", nullptr), "");
    EXPECT_EQ (windows.windowFor (id), window);
    EXPECT_EQ (windows.openUids(), std::vector<std::uint64_t> { id });

    // With no host window of this process the editor stays above everything instead.
    EXPECT_TRUE (window->isAlwaysOnTop());

    windows.close (0);
    EXPECT_TRUE (windows.openUids().empty());
    // Closing by slot takes effect at once, with no messages pumped, and the processor no longer
    // holds an active editor. That is what allows the open on the next line.
    EXPECT_EQ (chain.processorAt (0)->getActiveEditor(), nullptr);
    EXPECT_EQ (windows.open (0, "", nullptr), "");
    EXPECT_EQ (windows.windowFor (id)->getName(), "FxGain");
}

TEST_F (EditorWindowsScene, RefusalsNameTheSlotOrTheReason)
{
    // Lower case on purpose: the refusal must come although its message spells the name
    // differently. This is slot 0, the placeholder slot 1 and the plain gain slot 2, which makes 3
    // the first number past the end.
    addGain ("meldaproduction");
    auto placeholderDescription = *test::describePlugin (fixtures::kFxGain);
    ASSERT_TRUE (chain.insertSlot (chain.makePlaceholder (placeholderDescription, {}, "not loaded: safe mode", false), 0));
    addGain();
    ASSERT_EQ (chain.size(), 3);

    struct Case
    {
        int slot;
        juce::String answer;
    };
    const Case cases[] = {
        { -1, "no plugin in slot -1" },
        { 3, "no plugin in slot 3" },
        { 16, "no plugin in slot 16" },
        { 0, "This plugin's own window cannot be shown here: MeldaProduction windows crash the host when opened inside "
             "Halvardin. Its settings still work through Halvardin and the values in this rack." },
        { 1, "the plugin in slot 1 is not installed, so it has no editor" },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.slot);
        EXPECT_EQ (windows.open (row.slot, "Rack", nullptr), row.answer);
    }
    EXPECT_TRUE (windows.openUids().empty());
}

TEST_F (EditorWindowsScene, AnEditorAlreadyOpenElsewhereIsRefused)
{
    addGain();
    // A processor has one active editor, and createEditorIfNeeded hands back the existing one.
    // Without the refusal two owners would hold the same editor.
    std::unique_ptr<juce::AudioProcessorEditor> elsewhere (chain.processorAt (0)->createEditorIfNeeded());
    ASSERT_NE (elsewhere, nullptr);
    EXPECT_EQ (windows.open (0, "Rack", nullptr), "this plugin's editor is already open elsewhere");
}

TEST_F (EditorWindowsScene, AnEditorThatThrowsWhileItIsMadeIsRefusedWithWhatItThrew)
{
    const auto id = addHosted (fixtures::kFxThrow);
    test::setThrowIn (*chain.processorAt (0), test::ThrowIn::editor);
    // Captures from here on, so it has to exist before the open that logs.
    const test::LogCapture log;
    EXPECT_EQ (windows.open (0, "Rack", nullptr), "the plugin threw while its editor window was opened: fixture refuses to open its editor");
    EXPECT_TRUE (windows.openUids().empty());
    EXPECT_EQ (chain.processorAt (0)->getActiveEditor(), nullptr);
    EXPECT_TRUE (log.lines().contains ("[HostedEditorWindows] FxThrow threw while its editor window was opened: fixture refuses to open its editor"));

    // The plug-in is still hosted as before: once it stops throwing, its editor opens.
    test::setThrowIn (*chain.processorAt (0), test::ThrowIn::off);
    EXPECT_EQ (windows.open (0, "Rack", nullptr), "");
    EXPECT_NE (windows.windowFor (id), nullptr);
}

TEST_F (EditorWindowsScene, UnloadingASlotClosesItsWindowAtOnceAndIdsListAscending)
{
    const auto first = addGain();
    const auto second = addGain();
    ASSERT_LT (first, second);
    ASSERT_TRUE (chain.moveSlot (1, 0)); // slot order is now second, first
    // Slot 0 is now second, so the larger id is opened first; the list below still comes out
    // ascending, following neither slot order nor opening order.
    EXPECT_EQ (windows.open (0, "Rack", nullptr), "");
    EXPECT_EQ (windows.open (1, "Rack", nullptr), "");
    EXPECT_EQ (windows.openUids(), (std::vector<std::uint64_t> { first, second }));

    // Looked up by id, because first moved to slot 1. The window must be gone when unloadSlot
    // returns, as nothing pumps messages before the check.
    chain.unloadSlot (chain.indexOfInstance (first));
    EXPECT_EQ (windows.openUids(), std::vector<std::uint64_t> { second });
}

TEST_F (EditorWindowsScene, TheCloseButtonHidesAtOnceAndDestroysTheWindowLater)
{
    const auto id = addGain();
    ASSERT_EQ (windows.open (0, "Rack", nullptr), "");
    auto* window = windows.windowFor (id);
    // The window is still running its own callback here, so destroying it inside would pull the
    // object from under the call. It is hidden now, stays registered, and goes once messages are
    // pumped.
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ (windows.windowFor (id), window);
    EXPECT_TRUE (test::pumpUntil ([&] { return windows.openUids().empty(); }, 2000));
}

TEST_F (EditorWindowsScene, EditorsBelongToTheHostWindowUntilTheRackWindowGoes)
{
    // The host's window, with the rack's own editor inside it, as a host embeds it.
    juce::DocumentWindow host ("Host", juce::Colours::grey, juce::DocumentWindow::allButtons, true);
    auto* rackEditor = new juce::Component();
    rackEditor->setSize (300, 200);
    // The host window takes ownership of the component and deletes it.
    host.setContentOwned (rackEditor, true);
    host.setVisible (true);
    test::pumpMessages (200);
    const auto hostWindow = nativeOf (host);
    ASSERT_NE (hostWindow, 0u);

    const auto id = addGain();
    ASSERT_EQ (windows.open (0, "Rack", rackEditor), "");
    auto* window = windows.windowFor (id);
    const auto own = nativeOf (*window);
    ASSERT_NE (own, 0u);
    // The owner is the top-level window around the rack's editor, found from the component passed
    // to open. An owned window does not need to be always on top.
    EXPECT_EQ (getOwnerWindow (own), hostWindow);
    EXPECT_FALSE (window->isAlwaysOnTop());

    // Detaching swaps one way of staying in front for the other: the owner is cleared,
    // always-on-top is set, and the window stays open and visible.
    windows.detachFromEditor();
    EXPECT_EQ (getOwnerWindow (own), 0u);
    EXPECT_TRUE (window->isAlwaysOnTop());
    EXPECT_TRUE (window->isVisible());
}
} // namespace morlex
