/*
 * Applies the engine's events to the running turn: text becomes an answer, a status becomes the
 * phase, and done or error ends the turn. onEvent first brings in the AI's logged actions, then
 * calls onDone or onError, which clear busy but leave the notification to onEvent. heardText and
 * rackChanged, both reset by send, decide what a turn without answer text says. A failure is kept
 * in two forms, the engine's reason for the log and the diagnostics and a plain sentence for the
 * user.
 */
#include "chat/ChatSession.h"

#include "chat/ChatLog.h"

namespace morlex
{
namespace
{
const char* const couldNotAnswer =
    "Halvardin could not answer this time. Try again, and if it keeps happening, check your internet connection.";
// onError compares the chosen text with this one and the next to set needsSetup, so no other
// failure may share their wording.
const char* const couldNotStart = "Halvardin could not start on this computer.";
const char* const credentialRefusedText =
    "The AI service did not accept this computer's access token. Check the access token in chat.json, then try again.";

/** What the user reads in place of the answer when a turn failed. */
juce::String userTextFor (ChatErrorKind errorKind, bool heardText)
{
    switch (errorKind)
    {
        case ChatErrorKind::credentialRefused: return credentialRefusedText;
        case ChatErrorKind::busy: return "Halvardin is busy right now. Try again in a moment.";
        case ChatErrorKind::runInProgress: return "A previous request is still finishing. Try again in a minute.";
        case ChatErrorKind::failed: return couldNotAnswer;
        case ChatErrorKind::sessionLost:
            return "Halvardin lost track of this conversation. Send your message again and it will carry on from "
                   "the last few messages.";
        case ChatErrorKind::tooOld:
            return "This version of Halvardin can no longer use the AI. Update it from the banner at the top; your "
                   "rack keeps working.";
        case ChatErrorKind::runGone: return "Halvardin was updated - send your message again.";
        case ChatErrorKind::serviceUnavailable: return "The AI service is unavailable right now. Try again later.";
        case ChatErrorKind::rackUnfinished:
            return "This reply ended before the rack finished its last step. Check the rack, then send again.";
        case ChatErrorKind::none:
        default: break;
    }
    // Reached for none and for values outside the enum. Text already heard shows that the engine
    // did start.
    return heardText ? "Halvardin stopped before finishing. Try again." : couldNotStart;
}

// A void value and an empty array both count as no changes.
bool isNonEmptyArray (const juce::var& value) { return value.isArray() && value.size() > 0; }
} // namespace

void ChatSession::onEvent (const ChatEvent& event)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // A turn that already ended takes no more events.
    if (! busy)
        return;

    // The AI's actions come before the answer text that follows them.
    const auto before = rev;
    // The mirror stays silent here, so the event and the lines it brought in reach the owner in
    // one notification.
    mirrorActivity (false);

    switch (event.kind)
    {
        case ChatEvent::Kind::text:
            appendMessage ("ai", event.text);
            heardText = true;
            break;
        case ChatEvent::Kind::done: onDone (event); break;
        case ChatEvent::Kind::error: onError (event); break;
        case ChatEvent::Kind::status:
            if (event.text == phase)
            {
                // A repeated phase changes nothing, but lines the mirror just added are news.
                if (rev != before)
                    changed();
                return;
            }
            phase = event.text;
            break;
        default: return;
    }

    // A new phase adds no message, so without this the revision would stay the same.
    raiseRevision();
    changed();
}

void ChatSession::onDone (const ChatEvent& event)
{
    // An empty id keeps the current session rather than ending it.
    if (event.sessionId.isNotEmpty())
        sessionId = event.sessionId;
    busy = false;
    phase = {};
    lastEngineError = {};
    failCount = 0;

    const bool changes = isNonEmptyArray (event.changes);
    // The reported changes count even when the mirror found no action in the activity log.
    if (changes)
        rackChanged = true;

    if (! heardText)
    {
        // A turn without text is a success if the rack changed, and is otherwise shown as a
        // failure although the engine reported done.
        if (rackChanged)
        {
            appendMessage ("ai", "Done.");
        }
        else
        {
            appendChatLog ("the turn ended without a word from the engine");
            error = couldNotAnswer;
            appendMessage ("ai", couldNotAnswer);
        }
    }

    if (! changes && event.measured.getDynamicObject() == nullptr && event.verification.isEmpty())
        return;

    // The newest answer of this turn carries what the turn did.
    for (auto it = messages.rbegin(); it != messages.rend() && it->role != "user"; ++it)
    {
        // With user, ai, tool as the last lines, the tool line is passed over and the answer is
        // marked. Stopping at the user's line keeps an earlier turn's answer untouched.
        if (it->role != "ai")
            continue;
        it->changes = event.changes;
        it->measured = event.measured;
        it->verification = event.verification;
        break;
    }
}

void ChatSession::onError (const ChatEvent& event)
{
    // With the id gone, the next send takes the transcript path.
    if (event.errorKind == ChatErrorKind::sessionLost)
        sessionId = {};
    else if (event.sessionId.isNotEmpty())
        sessionId = event.sessionId;

    // Two failed turns in a row without a word on one session: the next send starts afresh.
    if (heardText)
    {
        failCount = 0;
    }
    else if (sessionId.isNotEmpty())
    {
        // A first silent failure on a session gives 1; a second on the same one gives 2, which
        // drops the session and resets the count. A failure on another session starts again at 1,
        // and a turn that ends well sets 0.
        failCount = sessionId == lastFailedSessionId ? failCount + 1 : 1;
        lastFailedSessionId = sessionId;
        if (failCount > 1)
        {
            sessionId = {};
            failCount = 0;
        }
    }

    busy = false;
    phase = {};

    appendChatLog ("the engine failed: " + event.text);
    if (event.errorKind == ChatErrorKind::none && ! heardText)
        appendChatLog (engine != nullptr && engine->isHosted()
                           ? "check this computer's internet connection, then send the message again"
                           : "if the engine or the bridge has moved: run tools/setup-chat.sh and try again");

    const auto userText = userTextFor (event.errorKind, heardText);
    error = userText;
    // diagnostics returns this internal reason, while error holds what the user was told.
    lastEngineError = event.text;
    // The page then shows the chat as not set up: a refused token is mended in chat.json.
    needsSetup = userText == couldNotStart || userText == credentialRefusedText;
    appendMessage ("ai", userText);
}
} // namespace morlex
