#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace morlex
{
class RackChain;

/**
    Shows a hosted plug-in's own editor in a top-level window of its own, one window per slot
    instance, kept above the host's window. One per RackProcessor, made after the chain and
    destroyed before it; it closes a window as soon as its instance leaves the chain.
    Message thread only.
*/
class HostedEditorWindows final
{
public:
    explicit HostedEditorWindows (RackChain& chain);
    ~HostedEditorWindows();

    /** Opens (or brings to the front) the editor of the slot's plug-in; "" or the reason it cannot. */
    juce::String open (int slot, const juce::String& rackName, juce::Component* rackEditor);

    void close (int slot);
    void closeUid (std::uint64_t instanceId);

    /** The instance ids that have a window, ascending. */
    std::vector<std::uint64_t> openUids() const;

    /** The rack's own window is going: the editor windows lose it as owner and stay on top. */
    void detachFromEditor();

    /** The window of an instance, null when none; for the rack's tests and diagnostics. */
    juce::DocumentWindow* windowFor (std::uint64_t instanceId) const;

private:
    class Window;

    void closeRequested (std::uint64_t instanceId);
    void onInstanceRetired (juce::AudioPluginInstance& instance);
    std::unique_ptr<Window> makeWindow (juce::AudioPluginInstance& instance, juce::AudioProcessorEditor* editor,
                                        const juce::String& title, std::uint64_t instanceId,
                                        juce::Component* rackEditor);

    RackChain& chain;
    std::map<std::uint64_t, std::unique_ptr<Window>> windows;
    std::shared_ptr<int> alive = std::make_shared<int> (0);

    JUCE_DECLARE_NON_COPYABLE (HostedEditorWindows)
};
} // namespace morlex
