#pragma once

#include "chat/ChatEngine.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace morlex
{
class ActivityLog;

/**
    The rack's conversation with the AI: the messages the page shows, the archive of earlier
    conversations, the service's session id and whether a turn runs. The processor owns one per
    rack, with the rack's engine or with none (the rack then has no chat), and replaces it
    whenever it rebuilds the chat. Message thread only.

    Page calls answer {"ok": true} or {"ok": false, "error": text}; refusals change nothing.
*/
class ChatSession final
{
public:
    struct Message
    {
        juce::String id;   // "m" and a number
        juce::String role; // "user", "ai" or "tool"
        juce::String text;
        std::int64_t ts = 0; // milliseconds since the Unix epoch
        juce::var changes;   // array or void
        juce::var measured;  // object or void
        juce::String verification;
    };

    struct ArchivedConversation
    {
        juce::String id; // "c" and a number
        juce::String title;
        std::int64_t ts = 0;
        std::deque<Message> messages;
    };

    /** Milliseconds since the Unix epoch, for the messages' times. */
    using Clock = std::function<std::int64_t()>;

    static constexpr int maxMessages = 200;
    static constexpr int maxArchived = 20;
    static constexpr int maxMessageChars = 32000;
    static constexpr int maxSendChars = 8000;

    // message thread
    ChatSession (std::unique_ptr<ChatEngine> engine, ActivityLog* activity, std::function<void()> onChanged,
                 Clock clock = {});
    ~ChatSession();

    // message thread: the page's calls
    juce::var send (const juce::String& text);
    juce::var stop();
    juce::var newConversation();
    juce::var openConversation (const juce::String& id);

    /** The "chat" member of the window state; built again only when the conversation changed. */
    juce::var state();
    /** {"log_path", "config_path", "last_error"} with the engine's last internal error. */
    juce::var diagnostics() const;

    // message thread: the rack's calls
    /** Ends a running turn with the line "stopped: the rack changed". */
    void stopBecauseRackChanged();
    /** Adds a "tool" line, busy or not, and tells the rack. */
    void addNote (const juce::String& text);
    /** Copies the AI's actions from the activity log into the running turn. */
    void mirrorActivity (bool notify);

    /** The saved form the project state carries. */
    juce::var save() const;
    /** Replaces the whole conversation with a saved form, checked as outside input. */
    void restore (const juce::var& saved);

    bool isBusy() const noexcept { return busy; }
    bool hasEngine() const noexcept { return engine != nullptr; }

    /** The first "user" message's text on one line, at most 60 characters; empty without one. */
    static juce::String conversationTitle (const std::deque<Message>& messages);

private:
    void onEvent (const ChatEvent& event);
    void onDone (const ChatEvent& event);
    void onError (const ChatEvent& event);
    void appendMessage (const juce::String& role, const juce::String& text);
    void archiveConversation();
    juce::String withTranscript (const juce::String& text) const;
    void stopTurn (const juce::String& note);
    void raiseRevision();
    void changed();
    std::int64_t activityStart() const;
    juce::String nextMessageId();
    void restoreArchive (const juce::var& conversations);

    std::deque<ArchivedConversation> archive; // newest first
    std::int64_t nextConversationNumber = 1;
    const std::function<void()> onChanged;
    bool quiet = false;
    std::uint64_t turn = 0;
    std::unique_ptr<ChatEngine> engine;
    ActivityLog* const activity;
    std::deque<Message> messages; // oldest first
    juce::String sessionId;
    juce::String error;
    juce::String lastEngineError;
    juce::String lastFailedSessionId;
    int failCount = 0;
    std::int64_t activityMark = 0;
    std::int64_t nextMessageNumber = 1;
    bool busy = false;
    juce::String phase;
    bool heardText = false;
    bool rackChanged = false;
    bool needsSetup = false;
    std::int64_t rev = 0;
    std::int64_t cachedRev = 0;
    juce::var cachedState;
    const Clock clock;

    JUCE_DECLARE_NON_COPYABLE (ChatSession)
};
} // namespace morlex
