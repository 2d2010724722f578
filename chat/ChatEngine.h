#pragma once

#include "chat/ChatConfig.h"

#include <functional>

namespace morlex
{
/** Why a turn failed, as the conversation tells the user; the values never leave the process. */
enum class ChatErrorKind : int
{
    none = 0,          // unclassified; the hosted engine never sends it
    credentialRefused, // the service refused the access token
    busy,              // the service is rate limiting
    runInProgress,     // another run of this rack is still finishing at the service
    failed,            // transport failure, time-out, bad reply, the rack did not answer
    sessionLost,       // the service no longer knows the session
    tooOld,            // the service needs a newer plug-in
    runGone,           // the run vanished at the service
    serviceUnavailable,
    rackUnfinished     // the run ended while the rack still carried out a tool command
};

/** What an engine reports of one chat turn to the conversation; a plain record, copied freely. */
struct ChatEvent
{
    struct Kind
    {
        enum : int
        {
            text = 0,  // one piece of the answer
            done = 1,  // the turn ended well
            error = 2, // the turn failed; text is the internal reason, never shown as the answer
            status = 3 // text is the turn's new phase word
        };
    };

    int kind = Kind::text;
    juce::String text;
    juce::String sessionId;   // done: the session for the next turn (may be empty)
    ChatErrorKind errorKind = ChatErrorKind::none; // error only
    juce::var changes;        // done: an array of change objects, or void
    juce::var measured;       // done: an object, or void
    juce::String verification; // done: "verified", "partial", "unverified" or empty
};

/**
    The engine a conversation hands its chat turns to. The conversation owns its engine;
    deleting an engine cancels its turn and returns only after its turn threads have ended.
    Every operation runs on the message thread, and events reach the callback there, in order,
    never after cancel has returned.
*/
class ChatEngine
{
public:
    using EventCallback = std::function<void (const ChatEvent&)>;

    virtual ~ChatEngine() = default;

    /** Starts one turn and returns at once. */
    virtual void send (const juce::String& text, const juce::String& sessionId, EventCallback onEvent) = 0;

    /** Ends the running turn and returns at once. */
    virtual void cancel() = 0;

    /** True for the client of the remote AI service. */
    virtual bool isHosted() const = 0;

    /** Adopts new settings when the engine can; false changes nothing. */
    virtual bool reconfigure (const ChatConfig& config) = 0;
};
} // namespace morlex
