/*
 * Opens each hosted plug-in's editor in a separate top-level window and keeps those windows in a
 * map keyed by instance id, so a window follows its plug-in even when slots are reordered. A call
 * to open goes from slot to chain info to live instance to editor, and the plug-in's own code runs
 * inside callCatching, so a throw becomes a message for the caller. Windows leave the map through
 * closeUid, whether asked by slot, by the window's close button or by the chain retiring the
 * instance. The chain must outlive this object, which hooks into it on construction and unhooks on
 * destruction.
 */
#include "surfaces/window/HostedEditorWindows.h"

#include "platform/WindowOwnership.h"
#include "catalogue/PluginCalls.h"
#include "rack/chain/RackChain.h"

namespace morlex
{
namespace
{
// Gives 0 for a component that is not on the desktop yet; the callers treat 0 as having no window
// to own or be owned by.
NativeWindow nativeWindowOf (juce::Component& component)
{
    if (auto* peer = component.getPeer())
        return (NativeWindow) reinterpret_cast<std::uintptr_t> (peer->getNativeHandle());
    return 0;
}

juce::String noPluginText (int slot) { return "no plugin in slot " + juce::String (slot); }

// The log line names the plug-in, while the returned text leaves the name out because the caller
// already knows which slot it asked for.
juce::String threwWhileOpening (const juce::String& name, const juce::String& what)
{
    juce::Logger::writeToLog (withThrowText ("[HostedEditorWindows] " + name + " threw while its editor window was opened", what));
    return withThrowText ("the plugin threw while its editor window was opened", what);
}
} // namespace

/** A top-level window around one hosted editor; it owns the editor and never deletes itself. */
class HostedEditorWindows::Window final : public juce::DocumentWindow
{
public:
    Window (const juce::String& title, juce::AudioPluginInstance& shown, std::function<void()> onClose)
        : juce::DocumentWindow (title, juce::Colour (0xff000000), juce::DocumentWindow::closeButton, true),
          instance (&shown), closeCallback (std::move (onClose))
    {
    }

    // Deletes the owned editor here, while this object is still a complete Window.
    ~Window() override { clearContentComponent(); }

    void closeButtonPressed() override
    {
        if (closeCallback)
            closeCallback();
    }

    // Used for identity only: onInstanceRetired compares this address with the instance that is
    // leaving.
    juce::AudioPluginInstance* const instance;

private:
    const std::function<void()> closeCallback;
};

HostedEditorWindows::HostedEditorWindows (RackChain& rackChain) : chain (rackChain)
{
    // The hook captures this, so the destructor has to take it out again before the windows go.
    chain.setRetiringHook ([this] (juce::AudioPluginInstance& instance) { onInstanceRetired (instance); });
}

HostedEditorWindows::~HostedEditorWindows()
{
    // Unhooked first, so the chain cannot call into a map that is being emptied. Resetting the
    // token last turns any close still waiting in the message queue into a no-op.
    chain.setRetiringHook ({});
    windows.clear();
    alive.reset();
}

juce::String HostedEditorWindows::open (int slot, const juce::String& rackName, juce::Component* rackEditor)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto infos = chain.slotInfos();
    if (slot < 0 || slot >= (int) infos.size())
        return noPluginText (slot);

    // Refers into the local copy of the slot list, so the id and name stay valid even if the chain
    // changes while the plug-in's code runs below.
    const auto& info = infos[(size_t) slot];
    if (info.placeholder)
        return "the plugin in slot " + juce::String (slot) + " is not installed, so it has no editor";

    // Checked before the plug-in is touched: a second open for the same instance only raises its
    // window.
    if (const auto existing = windows.find (info.instanceId); existing != windows.end())
    {
        existing->second->toFront (true);
        return {};
    }

    if (info.description.manufacturerName.containsIgnoreCase ("MeldaProduction"))
        return "This plugin's own window cannot be shown here: MeldaProduction windows crash the host when opened "
               "inside Halvardin. Its settings still work through Halvardin and the values in this rack.";

    // The instance stays alive through this call even if a tool or the host removes it meanwhile.
    const RackChain::UseGuard use (chain);
    auto* instance = chain.processorAt (slot);
    if (instance == nullptr)
        return noPluginText (slot);
    // Asking whether there is an editor already makes a hosted VST3 plug-in build its view.
    bool hasEditor = false, openElsewhere = false;
    juce::AudioProcessorEditor* editor = nullptr;
    if (const auto thrown = callCatching ([&]
                                          {
                                              hasEditor = instance->hasEditor();
                                              // createEditorIfNeeded hands back an editor that
                                              // already exists. Without this check the new window
                                              // would take ownership of an editor that belongs to
                                              // someone else, and both would delete it.
                                              openElsewhere = hasEditor && instance->getActiveEditor() != nullptr;
                                              if (hasEditor && ! openElsewhere)
                                                  editor = instance->createEditorIfNeeded();
                                          }))
        return threwWhileOpening (info.description.name, *thrown);
    if (! hasEditor)
        return "this plugin has no editor window";
    // A null editor has two readings: one is already active elsewhere, or the plug-in claimed to
    // have an editor and then made none.
    if (editor == nullptr)
        return (openElsewhere || instance->getActiveEditor() != nullptr) ? "this plugin's editor is already open elsewhere"
                                                                          : "this plugin has no editor window";

    // The plug-in's code may have let other messages run, so the instance can have left the chain
    // by now. Its retiring hook found no window to close, and one made here would stay behind.
    if (chain.indexOfInstance (info.instanceId) < 0)
    {
        // Nothing owns the editor yet at this point, so it is deleted by hand, while the guard
        // still keeps its instance alive.
        delete editor;
        return "the chain changed during this call; read chain_state and try again";
    }

    auto title = info.description.name;
    if (rackName.isNotEmpty())
        title << " - " << rackName;

    // Showing the window attaches the plug-in's view to it, which runs the plug-in's code again.
    std::unique_ptr<Window> window;
    if (const auto thrown = callCatching ([&] { window = makeWindow (*instance, editor, title, info.instanceId, rackEditor); }))
        return threwWhileOpening (info.description.name, *thrown);
    // Entered in the map only once it is fully built, so a throw leaves no half-made window
    // behind.
    windows[info.instanceId] = std::move (window);
    return {};
}

std::unique_ptr<HostedEditorWindows::Window> HostedEditorWindows::makeWindow (juce::AudioPluginInstance& instance,
                                                                              juce::AudioProcessorEditor* editor,
                                                                              const juce::String& title,
                                                                              std::uint64_t instanceId,
                                                                              juce::Component* rackEditor)
{
    // Captures the id rather than the slot, because the slot may hold another plug-in by the time
    // the button is pressed.
    auto window = std::make_unique<Window> (title, instance, [this, instanceId] { closeRequested (instanceId); });
    window->setUsingNativeTitleBar (true);
    // The window takes ownership of the editor and sizes itself to it; from here on destroying the
    // window deletes the editor.
    window->setContentOwned (editor, true);
    window->setResizable (editor->isResizable(), false);

    // With no rack window the hint is 0 and findHostWindow has to manage without one.
    const auto hint = rackEditor != nullptr ? nativeWindowOf (*rackEditor->getTopLevelComponent()) : NativeWindow (0);
    const auto host = findHostWindow (hint);
    if (host != 0)
    {
        // Read after the title bar and resizing choices, since those can make JUCE recreate the
        // native window. If ownership cannot be set, staying on top is the substitute that keeps
        // the editor above the host.
        const auto own = nativeWindowOf (*window);
        if (own == 0 || ! setOwnerWindow (own, host))
            window->setAlwaysOnTop (true);
    }
    else
    {
        window->setAlwaysOnTop (true);
    }

    window->centreWithSize (window->getWidth(), window->getHeight());
    window->setVisible (true);
    return window;
}

void HostedEditorWindows::close (int slot)
{
    closeUid (chain.instanceIdAt (slot));
}

void HostedEditorWindows::closeUid (std::uint64_t instanceId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto found = windows.find (instanceId);
    if (found == windows.end())
        return;
    // Out of the map first: destroying the editor may call back into this object.
    auto window = std::move (found->second);
    // Example: if the editor's destructor leads to closeUid for the same id, the lookup finds
    // nothing and returns, instead of destroying the window twice.
    windows.erase (found);
    window.reset();
}

std::vector<std::uint64_t> HostedEditorWindows::openUids() const
{
    std::vector<std::uint64_t> ids;
    for (const auto& entry : windows)
        ids.push_back (entry.first);
    return ids;
}

void HostedEditorWindows::detachFromEditor()
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (const auto& entry : windows)
    {
        const auto own = nativeWindowOf (*entry.second);
        // Windows without an owner were put on top when they were made, so only owned ones need to
        // change over.
        if (own != 0 && getOwnerWindow (own) != 0)
        {
            setOwnerWindow (own, 0);
            entry.second->setAlwaysOnTop (true);
        }
    }
}

juce::DocumentWindow* HostedEditorWindows::windowFor (std::uint64_t instanceId) const
{
    const auto found = windows.find (instanceId);
    return found != windows.end() ? found->second.get() : nullptr;
}

void HostedEditorWindows::closeRequested (std::uint64_t instanceId)
{
    // A window is never destroyed inside its own close button's call.
    if (auto* window = windowFor (instanceId))
        window->setVisible (false);
    // Hides at once and destroys on a later message. The weak token covers this object being
    // destroyed before that message arrives.
    juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (alive), instanceId]
                                     {
                                         if (token.lock() != nullptr)
                                             closeUid (instanceId);
                                     });
}

void HostedEditorWindows::onInstanceRetired (juce::AudioPluginInstance& instance)
{
    for (const auto& entry : windows)
        if (entry.second->instance == &instance)
        {
            // Erasing the entry invalidates the loop's iterator, so the loop has to end here. The
            // id is passed by value and outlives the entry.
            closeUid (entry.first);
            return;
        }
}
} // namespace morlex
