/*
 * Produces a full snapshot of the chat session, a smaller form of it for the project, and a
 * session again from that smaller form. state() rebuilds its snapshot only when the revision has
 * moved, while save() reads the messages and the archive afresh at each call. restore() empties
 * the session first, reads the current conversation strictly, and then passes the archive to
 * restoreArchive(), which skips entries it cannot use. The public steps assert the message thread,
 * which is why the shared members are used without a lock.
 */
#include "chat/ChatSession.h"

#include "agent/ActivityLog.h"
#include "platform/JsonText.h"

#include <algorithm>

namespace morlex
{
namespace
{
// What the project state carries: the newest messages up to this many characters, and whole
// archived conversations up to the second budget.
constexpr int savedMessageChars = 63800;
constexpr int savedArchiveChars = 48000;
// Room is left for the truncation note and the interruption note within maxMessages.
constexpr int restoredMessageLimit = 198;
constexpr int restoredTitleChars = 80;

const char* const notRestored = "The saved conversation could not be restored.";

// A number stored as a double, such as 1.0, does not count, and neither does a boolean.
bool isInteger (const juce::var& value) { return value.isInt() || value.isInt64(); }

bool isRole (const juce::var& value)
{
    return value.isString() && (value == "user" || value == "ai" || value == "tool");
}

// Only a real boolean counts: 1, "true" and a missing member all read as false.
bool isTrue (const juce::var& value) { return value.isBool() && (bool) value; }

/** A JSON object; the framework counts arrays as objects too. */
bool isJsonObject (const juce::var& value) { return value.getDynamicObject() != nullptr; }

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The returned var takes a counted reference, so the object needs no delete.
    auto* result = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        result->setProperty (key, value);
    return juce::var (result);
}

// Leaves out the id, changes, measured values and verification, so these do not survive a save and
// restore; restored messages get new ids.
juce::var savedMessage (const ChatSession::Message& message)
{
    return object ({ { "role", message.role }, { "text", message.text }, { "ts", (juce::int64) message.ts } });
}

juce::var stateMessage (const ChatSession::Message& message)
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("id", message.id);
    result->setProperty ("role", message.role);
    result->setProperty ("text", message.text);
    result->setProperty ("ts", (juce::int64) message.ts);
    // Empty extras are left out instead of being written as empty values, so a reader has to test
    // whether the member is there.
    if (message.changes.isArray() && message.changes.size() > 0)
        result->setProperty ("changes", message.changes);
    if (isJsonObject (message.measured))
        result->setProperty ("measured", message.measured);
    if (message.verification.isNotEmpty())
        result->setProperty ("verification", message.verification);
    return juce::var (result);
}
} // namespace

// The cache is keyed by rev alone, so a change to anything exported here stays invisible until rev
// changes as well.
juce::var ChatSession::state()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (cachedRev == rev && ! cachedState.isVoid())
        return cachedState;

    juce::Array<juce::var> list;
    for (const auto& message : messages)
        list.add (stateMessage (message));

    juce::Array<juce::var> conversations;
    for (const auto& entry : archive)
    {
        // The count covers only what the user sent: 3 user, 3 ai and 2 tool messages give 3.
        const auto users = std::count_if (entry.messages.begin(), entry.messages.end(),
                                          [] (const Message& message) { return message.role == "user"; });
        conversations.add (object ({ { "id", entry.id },
                                     { "title", entry.title },
                                     { "ts", (juce::int64) entry.ts },
                                     { "count", (int) users } }));
    }

    // A new value every time: a value handed out earlier never changes under its holder.
    auto* result = new juce::DynamicObject();
    result->setProperty ("available", engine != nullptr);
    result->setProperty ("busy", busy);
    // A phase left over from an earlier turn is not shown once the session is idle.
    if (busy && phase.isNotEmpty())
        result->setProperty ("phase", phase);
    result->setProperty ("rev", (juce::int64) rev);
    result->setProperty ("messages", list);
    result->setProperty ("title", conversationTitle (messages));
    result->setProperty ("conversations", conversations);
    result->setProperty ("error", error);
    result->setProperty ("needs_setup", needsSetup);

    cachedState = juce::var (result);
    cachedRev = rev;
    return cachedState;
}

juce::var ChatSession::save() const
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::Array<juce::var> list;
    int total = 0;
    // Walks from the newest message back, so what is kept is an unbroken run up to the latest one.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    {
        // The message that crosses the budget ends the walk, even if an older one would still fit.
        // With 60000 characters kept, a message of 5000 makes 65000, over 63800, so it and
        // everything before it are left out.
        total += it->text.length();
        if (total > savedMessageChars)
            break;
        list.insert (0, savedMessage (*it));
    }

    auto* result = new juce::DynamicObject();
    // restore() accepts only this number and rejects any other form as a whole.
    result->setProperty ("version", 1);
    result->setProperty ("messages", list);
    // A save in the middle of a turn has no finished reply; restore() turns this flag into a note
    // at the end of the conversation.
    result->setProperty ("interrupted", busy);
    result->setProperty ("truncated", list.size() < (int) messages.size());

    juce::Array<juce::var> conversations;
    int archiveTotal = 0;
    for (const auto& entry : archive)
    {
        // The whole conversation is counted before it is judged, so none is saved in part.
        // Conversations of 30000 and 20000 characters make 50000, over 48000: the first is saved,
        // and the second and all after it are not.
        for (const auto& message : entry.messages)
            archiveTotal += message.text.length();
        if (archiveTotal > savedArchiveChars)
            break;

        juce::Array<juce::var> saved;
        for (const auto& message : entry.messages)
            saved.add (savedMessage (message));
        conversations.add (object ({ { "title", entry.title }, { "ts", (juce::int64) entry.ts }, { "messages", saved } }));
    }
    if (! conversations.isEmpty())
        result->setProperty ("conversations", conversations);

    return juce::var (result);
}

// Replaces the whole session. Every exit after this point must put quiet back to the value the
// caller had, either directly or through finish().
void ChatSession::restore (const juce::var& saved)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool wasQuiet = quiet;
    quiet = true;
    const bool wasBusy = busy;
    // The session is already idle and turn has moved on by the time the engine is told to cancel,
    // so nothing that runs inside that call finds the old turn still current.
    busy = false;
    ++turn;
    if (wasBusy && engine != nullptr)
        engine->cancel();

    messages.clear();
    archive.clear();
    sessionId = {};
    lastFailedSessionId = {};
    error = {};
    lastEngineError = {};
    failCount = 0;
    heardText = false;
    rackChanged = false;
    needsSetup = false;
    phase = {};
    activityMark = activityStart();
    // The exit for a missing saved value does not call finish() and relies on this raise to
    // announce the emptied session.
    raiseRevision();

    const auto finish = [this, wasQuiet]
    {
        raiseRevision();
        quiet = wasQuiet;
    };

    // No saved value is the normal case of a project without a chat: the session stays empty and
    // gets no error note.
    if (saved.isVoid() || saved.isUndefined())
    {
        quiet = wasQuiet;
        return;
    }

    // The saved form comes from a project file: every member is checked before it is kept.
    if (! isJsonObject (saved) || ! isInteger (saved["version"]) || (juce::int64) saved["version"] != 1
        || ! saved["messages"].isArray())
    {
        appendMessage ("tool", notRestored);
        finish();
        return;
    }

    bool truncated = isTrue (saved["truncated"]);
    const auto* entries = saved["messages"].getArray();

    // Collected apart from messages, so that a bad entry found halfway leaves only the error note
    // and no half-restored conversation.
    std::deque<Message> restored;
    int total = 0;
    for (int i = entries->size(); --i >= 0;)
    {
        const auto& entry = entries->getReference (i);
        // One bad entry rejects the whole conversation. Entries older than the point where a limit
        // ends the loop are not looked at.
        if (! isJsonObject (entry) || ! entry["text"].isString() || ! isRole (entry["role"]))
        {
            appendMessage ("tool", notRestored);
            finish();
            return;
        }

        const auto text = jsonString (entry["text"]).substring (0, maxMessageChars);
        // The text is counted after it was cut to maxMessageChars, so one over-long message uses
        // no more of the budget than it keeps.
        if (total + text.length() > savedMessageChars || (int) restored.size() >= restoredMessageLimit)
        {
            truncated = true;
            break;
        }

        Message message;
        message.id = nextMessageId();
        message.role = jsonString (entry["role"]);
        message.text = text;
        message.ts = isInteger (entry["ts"]) ? (std::int64_t) (juce::int64) entry["ts"] : 0;
        // The loop runs from newest to oldest, and adding at the front brings back the order of
        // display.
        restored.push_front (std::move (message));
        total += text.length();
    }

    // Reached only once the current conversation was accepted, so a rejected saved value brings in
    // no archive either.
    restoreArchive (saved["conversations"]);

    // The order gives the notes their place: the truncation note stands before the oldest kept
    // message, the interruption note after the newest.
    if (truncated)
        appendMessage ("tool", "Earlier messages are outside the saved history limit.");
    for (auto& message : restored)
        messages.push_back (std::move (message));
    if (isTrue (saved["interrupted"]))
        appendMessage ("tool", "stopped: the project was saved before this reply finished");

    finish();
}

// More lenient than restore(): a bad message or conversation is skipped and the rest is kept.
void ChatSession::restoreArchive (const juce::var& conversations)
{
    if (! conversations.isArray())
        return;

    for (const auto& entry : *conversations.getArray())
    {
        // Only kept conversations count towards the limit; skipped ones take up no place.
        if ((int) archive.size() >= maxArchived)
            break;
        if (! isJsonObject (entry) || ! entry["messages"].isArray())
            continue;

        ArchivedConversation conversation;
        for (const auto& item : *entry["messages"].getArray())
        {
            if (! isJsonObject (item) || ! item["text"].isString() || ! isRole (item["role"]))
                continue;

            Message message;
            message.id = nextMessageId();
            message.role = jsonString (item["role"]);
            message.text = jsonString (item["text"]).substring (0, maxMessageChars);
            message.ts = isInteger (item["ts"]) ? (std::int64_t) (juce::int64) item["ts"] : 0;
            conversation.messages.push_back (std::move (message));
            // An archived conversation keeps the same limit as the current one: the newest messages.
            if ((int) conversation.messages.size() > maxMessages)
                conversation.messages.pop_front();
        }
        // Drops a conversation without one usable message, which also guarantees that back() below
        // has an element.
        if (conversation.messages.empty())
            continue;

        const auto title = jsonString (entry["title"]);
        // A number is used up only for a conversation that is kept: at 5 this gives "c5" and
        // leaves 6 for the next.
        conversation.id = "c" + juce::String (nextConversationNumber++);
        conversation.title = title.isNotEmpty() ? title.substring (0, restoredTitleChars)
                                                : conversationTitle (conversation.messages);
        // Without an integer time the conversation takes that of its newest message, which is
        // itself 0 if it had none.
        conversation.ts = isInteger (entry["ts"]) ? (std::int64_t) (juce::int64) entry["ts"]
                                                  : conversation.messages.back().ts;
        archive.push_back (std::move (conversation));
    }
}
} // namespace morlex
