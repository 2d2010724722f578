#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace morlex
{
/**
    The process's local hub, through which programs on this computer list the racks of the
    process and call their tools, and which gives each rack the id its chat uses. Made on first
    use; every rack of the process shares it.

    This build has no hub server yet: nothing listens, registering gives no id (so racks have
    no chat) and the process log says so once. Only hostAllowsHub is complete.
*/
class SessionHub final
{
public:
    using ToolHandler = std::function<void (const juce::String& tool, const juce::var& args,
                                            std::function<void (const juce::var&)> reply,
                                            std::function<bool()> stillWanted)>;

    static SessionHub& instance();

    /** False when noHubValue (MORLEX_NO_HUB) is not empty, or the host only inspects plug-ins:
        the Apple InfoHelper, auval or pluginval. */
    static bool hostAllowsHub (const juce::PluginHostType& host, const juce::String& noHubValue);

    // message thread
    /** The instance's id: 32 lower-case hexadecimal digits; "" while no hub can run. */
    juce::String registerInstance (const juce::String& name, ToolHandler handler);
    void unregisterInstance (const juce::String& id);
    void renameInstance (const juce::String& id, const juce::String& name);
    void setInstanceTrack (const juce::String& id, const juce::String& track);

    // any thread
    /** The bound port, 0 when not listening. */
    int port() const noexcept { return 0; }
    bool isRunning() const noexcept { return false; }

private:
    SessionHub() = default;
    bool reasonLogged = false;

    JUCE_DECLARE_NON_COPYABLE (SessionHub)
};
} // namespace morlex
