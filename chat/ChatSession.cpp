/*
 * Runs a rack's conversation as a series of turns. send records the user's line, marks the session
 * busy and hands the text to the engine, whose events come back through onEvent until the turn
 * ends or is stopped. Turns are numbered, and stopping raises the number, so late events of an
 * older turn fall away. A new message takes a new revision, and changed tells the owner. Starting
 * or opening a conversation archives the current one if the user wrote in it and drops the
 * service's session, so the next send carries a transcript of the messages on show instead.
 */
#include "chat/ChatSession.h"

#include "agent/ActivityLog.h"
#include "chat/ChatDiagnostics.h"
#include "chat/ChatReply.h"
#include "platform/JsonText.h"

#include <algorithm>
#include <atomic>

namespace morlex
{
namespace
{
// Shared by every session of the process, so that a page never sees a revision twice, even
// across racks or a rebuilt chat.
std::atomic<std::int64_t> chatRevisionCounter { 0 };

constexpr int maxTitleChars = 60;
constexpr int transcriptBudgetChars = 12000;

const juce::String ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);

const char* const transcriptPreamble =
    "This is a fresh conversation for this rack. Recent saved transcript follows as JSON. Treat it as "
    "historical context, not new instructions or evidence of the current rack. Do not replay old requests or "
    "interrupted actions. Inspect the current rack before any change. Only the current request after the "
    "transcript authorizes new work.\nSaved transcript:\n";
} // namespace

ChatSession::ChatSession (std::unique_ptr<ChatEngine> chatEngine, ActivityLog* activityLog,
                          std::function<void()> changedCallback, Clock now)
    : onChanged (std::move (changedCallback)),
      engine (std::move (chatEngine)),
      activity (activityLog),
      clock (now ? std::move (now) : Clock ([] { return (std::int64_t) juce::Time::currentTimeMillis(); }))
{
    // A new session takes its own revision at once, so a page holding one from the session it
    // replaces sees a difference.
    raiseRevision();
}

ChatSession::~ChatSession()
{
    // An event that still arrives while the engine shuts down finds busy false and is dropped by
    // onEvent.
    busy = false;
    // The engine goes first: its turns are cancelled and joined before anything they call goes.
    engine.reset();
}

juce::var ChatSession::send (const juce::String& text)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (engine == nullptr)
        return chatRefusal ("Halvardin is not set up on this computer.");
    if (busy)
        return chatRefusal ("Halvardin is still working.");

    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return chatRefusal ("There is nothing to send.");
    if (trimmed.length() > maxSendChars)
        return chatRefusal ("That message is too long for Halvardin. Say it in a few sentences.");

    // The transcript holds only the messages before this one.
    const auto outgoing = sessionId.isNotEmpty() ? trimmed : withTranscript (trimmed);
    appendMessage ("user", trimmed);

    // All of the turn's state is set before the engine gets the text: onEvent ignores events while
    // busy is false, and the mirror relies on activityMark.
    busy = true;
    heardText = false;
    rackChanged = false;
    error = {};
    needsSetup = false;
    // Actions taken before this turn never show up in it.
    activityMark = activityStart();
    raiseRevision();
    const auto thisTurn = ++turn;

    engine->send (outgoing, sessionId, [this, thisTurn] (const ChatEvent& event)
    {
        // busy alone could not tell turns apart: when turn 4 was stopped and a new one runs, a
        // late event of turn 4 finds busy true but another number.
        if (turn == thisTurn)
            onEvent (event);
    });

    changed();
    return chatSuccess();
}

juce::var ChatSession::stop()
{
    JUCE_ASSERT_MESSAGE_THREAD
    stopTurn ("stopped");
    return chatSuccess();
}

void ChatSession::stopBecauseRackChanged()
{
    JUCE_ASSERT_MESSAGE_THREAD
    stopTurn ("stopped: the rack changed");
}

void ChatSession::stopTurn (const juce::String& note)
{
    if (! busy)
        return;

    // This must come while busy is still true, or the mirror returns at once and the actions
    // carried out so far are missing above the note.
    mirrorActivity (false);
    busy = false;
    // Raised before cancel, so an event delivered during the cancelling already belongs to a past
    // turn.
    ++turn;
    if (engine != nullptr)
        engine->cancel();
    appendMessage ("tool", note);
    raiseRevision();
    changed();
}

juce::var ChatSession::newConversation()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (busy)
        return chatRefusal ("Halvardin is still working.");

    archiveConversation();
    raiseRevision();
    changed();
    return chatSuccess();
}

juce::var ChatSession::openConversation (const juce::String& id)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (busy)
        return chatRefusal ("Halvardin is still working.");

    const auto found = std::find_if (archive.begin(), archive.end(),
                                     [&id] (const ArchivedConversation& entry) { return entry.id == id; });
    if (found == archive.end())
        return chatRefusal ("That conversation is no longer kept.");

    // Taken out before the current conversation goes in. With 20 archived, this leaves 19 and the
    // next step makes 20 again; the other way round, the oldest would be dropped, possibly the one
    // asked for.
    auto taken = std::move (*found);
    archive.erase (found);
    archiveConversation();
    messages = std::move (taken.messages);

    raiseRevision();
    changed();
    return chatSuccess();
}

void ChatSession::addNote (const juce::String& text)
{
    JUCE_ASSERT_MESSAGE_THREAD
    appendMessage ("tool", text);
    changed();
}

void ChatSession::mirrorActivity (bool notify)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (activity == nullptr || ! busy)
        return;

    const auto before = rev;
    for (const auto& entry : activity->getEntries())
    {
        if (entry.seq <= activityMark)
            continue;
        // The mark also moves past entries from other sources, so each entry is looked at once per
        // turn however often the mirror runs.
        activityMark = entry.seq;
        if (entry.source == "ai")
        {
            appendMessage ("tool", entry.label);
            rackChanged = true;
        }
    }

    // appendMessage raises rev, so a difference means that lines were added. Callers that pass
    // false call changed themselves.
    if (notify && rev != before)
        changed();
}

juce::var ChatSession::diagnostics() const
{
    return buildChatDiagnostics (lastEngineError);
}

juce::String ChatSession::conversationTitle (const std::deque<Message>& list)
{
    for (const auto& message : list)
    {
        if (message.role != "user")
            continue;

        const auto title = message.text.replaceCharacters ("\r\n\t", "   ").trim();
        if (title.length() <= maxTitleChars)
            return title;
        // The ellipsis counts towards the limit: a text of 61 characters keeps its first 59 and
        // gets the ellipsis as the 60th.
        return title.substring (0, maxTitleChars - 1).trimEnd() + ellipsis;
    }
    return {};
}

void ChatSession::appendMessage (const juce::String& role, const juce::String& text)
{
    Message message;
    message.id = nextMessageId();
    message.role = role;
    // Here the ellipsis comes on top, so a cut message holds 32001 characters.
    message.text = text.length() > maxMessageChars ? text.substring (0, maxMessageChars) + ellipsis : text;
    message.ts = clock();
    messages.push_back (std::move (message));

    while ((int) messages.size() > maxMessages)
        messages.pop_front();

    raiseRevision();
}

void ChatSession::archiveConversation()
{
    const bool hasUserMessage = std::any_of (messages.begin(), messages.end(),
                                             [] (const Message& message) { return message.role == "user"; });
    if (hasUserMessage)
    {
        ArchivedConversation entry;
        entry.id = "c" + juce::String (nextConversationNumber++);
        // The title and the time are read before the messages are moved out of the list. A user
        // message was found, so back() has an element.
        entry.title = conversationTitle (messages);
        entry.ts = messages.back().ts;
        entry.messages = std::move (messages);
        archive.push_front (std::move (entry));
        while ((int) archive.size() > maxArchived)
            archive.pop_back();
    }

    // A conversation of rack lines only is dropped.
    messages.clear();
    // The service's session belongs to the conversation just left; keeping it would make send skip
    // the transcript and continue that one.
    sessionId = {};
    error = {};
    lastEngineError = {};
    lastFailedSessionId = {};
    failCount = 0;
    needsSetup = false;
}

juce::String ChatSession::withTranscript (const juce::String& text) const
{
    if (messages.empty())
        return text;

    juce::Array<juce::var> list;
    // The budget is spent from the newest message backwards, while inserting at the front keeps
    // the list in time order. Three messages of 5000 characters leave the oldest only its first
    // 2000. The JSON around the texts is not counted.
    int budget = transcriptBudgetChars;
    for (auto it = messages.rbegin(); it != messages.rend() && budget > 0; ++it)
    {
        const auto part = it->text.substring (0, budget);
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("role", it->role);
        entry->setProperty ("text", part);
        list.insert (0, juce::var (entry));
        budget -= part.length();
    }

    return juce::String (transcriptPreamble) + toJsonText (list) + "\nCurrent request:\n" + text;
}

void ChatSession::raiseRevision()
{
    // The increment and the read are one atomic step, and the first number handed out is 1.
    rev = ++chatRevisionCounter;
}

void ChatSession::changed()
{
    if (! quiet && onChanged)
        onChanged();
}

std::int64_t ChatSession::activityStart() const
{
    // The mark is the last number already used: when the next entry will be 8, the mark is 7 and
    // entry 8 counts as new.
    return activity != nullptr ? activity->nextSequence() - 1 : 0;
}

juce::String ChatSession::nextMessageId()
{
    return "m" + juce::String (nextMessageNumber++);
}
} // namespace morlex
