#pragma once

#include "surfaces/window/UiBridge.h"

namespace morlex
{
class RackChain;
class ToolDispatcher;

/**
    The one document the rack's page polls to draw the window (and the hub's "ui.state"
    returns): name, slot limit, track, chain state, undo availability, slot ids, peaks, hub
    link, restore line, scan progress, activity, conversation and open hosted editors.
    Built afresh on every poll; the conversation travels only when it changed since the
    revision the page shows. Message thread only.
*/
namespace WindowState
{
    juce::var build (ToolDispatcher& tools, RackChain& chain, const UiBridge::Hooks& hooks, const juce::var& chatRevision);

    /** The "chat" member: two small members when chatRevision is a number equal to the
        state's "rev", the state itself otherwise, and an empty unavailable chat without one. */
    juce::var chatMember (const juce::var& chatState, const juce::var& chatRevision);
} // namespace WindowState
} // namespace morlex
