/*
 * A single shared object that accepts the racks' calls but keeps nothing about them, apart from
 * whether its log line has been written.
 */
#include "surfaces/SessionHub.h"

namespace morlex
{
SessionHub& SessionHub::instance()
{
    static SessionHub hub;
    return hub;
}

bool SessionHub::hostAllowsHub (const juce::PluginHostType& host, const juce::String& noHubValue)
{
    // The text itself is not interpreted: any value turns the hub off, even "0".
    if (noHubValue.isNotEmpty())
        return false;
    return ! (host.isAppleInfoHelper() || host.isAUVal() || host.isPluginval());
}

juce::String SessionHub::registerInstance (const juce::String& name, ToolHandler handler)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::ignoreUnused (name, handler);
    // The flag is a plain bool, which suffices because registering happens on the message thread
    // only.
    if (! reasonLogged)
    {
        reasonLogged = true;
        juce::Logger::writeToLog ("[SessionHub] no local hub in this build: racks take no connections from outside "
                                  "and have no chat");
    }
    // The empty id tells the rack that it has no hub registration.
    return {};
}

void SessionHub::unregisterInstance (const juce::String& id) { juce::ignoreUnused (id); }

void SessionHub::renameInstance (const juce::String& id, const juce::String& name) { juce::ignoreUnused (id, name); }

void SessionHub::setInstanceTrack (const juce::String& id, const juce::String& track) { juce::ignoreUnused (id, track); }
} // namespace morlex
