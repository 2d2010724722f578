#pragma once

#include "chat/ChatEngine.h"

#include <functional>
#include <memory>

namespace morlex
{
class ActivityLog;

/**
    The rack's conversation, with or without an engine; the processor replaces it whenever it
    rebuilds the chat. Message thread only.

    This build keeps what the processor relies on: the busy flag, the rack's note lines, the
    saved form that travels in the project state (handed back as it was restored) and the
    page's calls. Without an engine every page call answers that the chat is not
    available. Turns, their events, the activity mirror's lines, stored conversations and the
    diagnostics come with the conversation's own issue.
*/
class ChatSession final
{
public:
    ChatSession (std::unique_ptr<ChatEngine> engine, ActivityLog* activity, std::function<void()> onChanged);
    ~ChatSession();

    /** True while a turn runs. */
    bool busy = false;

    // message thread: the page's calls, each answering the object the page shows
    juce::var state() const;
    juce::var send (const juce::String& text);
    juce::var stop();
    juce::var newConversation();
    juce::var openConversation (const juce::String& id);
    juce::var diagnostics() const;

    // message thread: the rack's calls
    /** Ends a running turn with the note "stopped: the rack changed". */
    void stopBecauseRackChanged();
    /** Adds a rack note line and tells the rack. */
    void addNote (const juce::String& text);
    /** Copies the "ai" activity lines added since the last call into the conversation. */
    void mirrorActivity (bool notify);

    /** The saved form for the project state; void when there is nothing to save. */
    juce::var save() const;
    void restore (const juce::var& saved);

    bool hasEngine() const noexcept { return engine != nullptr; }
    const juce::StringArray& notes() const noexcept { return noteLines; }

private:
    juce::var notAvailable() const;
    void changed();

    std::unique_ptr<ChatEngine> engine;
    ActivityLog* const activity;
    const std::function<void()> onChanged;
    juce::var restored;
    juce::StringArray noteLines;

    JUCE_DECLARE_NON_COPYABLE (ChatSession)
};
} // namespace morlex
