#pragma once

#include "chat/ChatConfig.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace morlex
{
/** Why a chat turn failed; the conversation shows each as one fixed text. */
enum class ChatErrorKind : int
{
    none = 0,
    credentialRefused,
    busy,
    runInProgress,
    failed,
    sessionLost,
    tooOld,
    runGone,
    serviceUnavailable,
    rackUnfinished
};

/** What an engine reports of one chat turn to the conversation. */
struct ChatEvent
{
    struct Kind
    {
        enum : int
        {
            text = 0,
            done = 1,
            error = 2,
            status = 3
        };
    };

    int kind = Kind::text;
    juce::String text;
    juce::String sessionId;
    ChatErrorKind errorKind = ChatErrorKind::none;
    juce::var changes;
    juce::var measured;
    juce::String verification;
};

/**
    The engine a conversation hands its chat turns to. The rack holds engines only through an
    owning pointer to this interface; deleting an engine cancels and joins its turns.

    The only engine, the client of the remote AI service, is not built yet: a rack has a
    conversation without an engine until it is.
*/
class ChatEngine
{
public:
    using EventCallback = std::function<void (const ChatEvent&)>;

    virtual ~ChatEngine() = default;

    /** Starts one turn and returns at once; events come on the message thread. */
    virtual void send (const juce::String& text, const juce::String& sessionId, EventCallback onEvent) = 0;

    /** Ends the running turn; returns at once. */
    virtual void cancel() = 0;

    virtual bool isHosted() const = 0;

    /** Adopts new settings when the engine can. */
    virtual bool reconfigure (const ChatConfig& config) = 0;
};
} // namespace morlex
