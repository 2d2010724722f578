/*
 * Checks the two forms in which a conversation leaves the session: the state the page reads, and
 * the saved form from which another session can be restored. Both are compared as JSON text, so
 * the order of members counts as well as their values. Ids, session ids and attached results stay
 * out of the saved form; a restore therefore hands out new ids and begins a fresh engine session.
 * What a restore reads is checked, cut to limits, or replaced by a single line. The diagnostics
 * are tested here too, with paths that follow environment variables.
 */
#include "ChatTestSupport.h"
#include "platform/ProcessIdentity.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
const char* const notRestored = "tool: The saved conversation could not be restored.";

juce::var parse (const juce::String& text)
{
    // JSON::parse gives a void value for text it cannot read, so a typo in a test's own JSON is
    // reported here and not mistaken for a session that restores nothing.
    auto value = juce::JSON::parse (text);
    EXPECT_FALSE (value.isVoid()) << text;
    return value;
}

/** The state without its revision, which depends on every session made before. */
juce::String withoutRev (juce::var state)
{
    // The state object is shared with the session's cache, so the revision is removed from a deep
    // copy; taking it out of the original would change what the session hands out next.
    state = state.clone();
    state.getDynamicObject()->removeProperty ("rev");
    return test::json (state);
}

// Gives JSON text for messages numbered from 1, each with its number as its time too, so a test
// can tell from either one which messages survived.
juce::String messagesOf (int count, const juce::String& role = "user")
{
    juce::StringArray entries;
    for (int i = 1; i <= count; ++i)
        entries.add ("{\"role\": \"" + role + "\", \"text\": \"msg " + juce::String (i) + "\", \"ts\": " + juce::String (i) + "}");
    return "[" + entries.joinIntoString (", ") + "]";
}

juce::var changeList()
{
    return parse (R"([{"kind": "param", "slot": 0}])");
}
} // namespace

// In the scene, times start at 1700000000000 and rise by one per message. Message ids keep
// counting across conversations, so the new one begins at m3. The archived one shows the time of
// its last message and a count of 1: its user message is counted, the answer is not.
TEST (ChatSessionState, ThePageReadsEveryMemberInOrderWithWhatTheAnswersCarry)
{
    test::ChatScene scene;
    scene.say ("Make it brighter");
    scene.play (test::textEvent ("Brighter now."));
    scene.play (test::doneEvent ("s-1", changeList(), parse (R"({"level_db": -14.5})"), "verified"));
    scene.chat().newConversation();
    scene.say ("next");
    scene.play (test::statusEvent ("thinking"));

    EXPECT_EQ (withoutRev (scene.chat().state()),
               R"({"available": true, "busy": true, "phase": "thinking", "messages": [{"id": "m3", "role": "user", )"
               R"("text": "next", "ts": 1700000000002}], "title": "next", "conversations": [{"id": "c1", )"
               R"("title": "Make it brighter", "ts": 1700000000001, "count": 1}], "error": "", "needs_setup": false})");

    EXPECT_FALSE ((bool) scene.chat().openConversation ("c1")["ok"]); // busy
    scene.play (test::textEvent ("ok"));
    scene.play (test::doneEvent());
    scene.chat().openConversation ("c1");
    // What the done event attached survives both the move to the archive and the reopening.
    EXPECT_EQ (test::json (scene.messages()),
               R"([{"id": "m1", "role": "user", "text": "Make it brighter", "ts": 1700000000000}, )"
               R"({"id": "m2", "role": "ai", "text": "Brighter now.", "ts": 1700000000001, )"
               R"("changes": [{"kind": "param", "slot": 0}], "measured": {"level_db": -14.5}, "verification": "verified"}])");
}

TEST (ChatSessionState, ARackWithoutAnEngineShowsAnUnavailableChat)
{
    test::ChatScene scene (false);
    scene.chat().addNote ("Latency changed - stop and start playback to realign.");
    EXPECT_EQ (withoutRev (scene.chat().state()),
               R"({"available": false, "busy": false, "messages": [{"id": "m1", "role": "tool", "text": )"
               R"("Latency changed - stop and start playback to realign.", "ts": 1700000000000}], "title": "", )"
               R"("conversations": [], "error": "", "needs_setup": false})");
}

TEST (ChatSessionState, AnUnchangedConversationAnswersItsCachedStateAndAChangeNeverAltersAValueHandedOut)
{
    test::ChatScene scene;
    scene.chat().addNote ("one");
    const auto first = scene.chat().state();
    const auto text = test::json (first);
    // Compares the object pointers: with no change in between, the same object is handed out
    // again.
    EXPECT_EQ (scene.chat().state().getDynamicObject(), first.getDynamicObject());

    scene.chat().addNote ("two");
    const auto second = scene.chat().state();
    // The first state is still held here, so its address cannot be reused, and a different pointer
    // proves that a new object was built.
    EXPECT_NE (second.getDynamicObject(), first.getDynamicObject());
    EXPECT_GT ((juce::int64) second["rev"], (juce::int64) first["rev"]);
    EXPECT_EQ (test::json (first), text);
}

TEST (ChatSessionState, TheSavedFormHoldsTheNewestMessagesAndWholeArchivedConversationsWithinTheirBudgets)
{
    test::ChatScene scene;
    scene.exchange ("Make it brighter", "Brighter now.");
    scene.chat().newConversation();
    scene.say ("next");
    scene.play (test::textEvent ("Working."));
    // Saved while a turn runs, hence the interrupted flag. Messages are stored without their ids,
    // and archived conversations without id and count.
    EXPECT_EQ (test::json (scene.chat().save()),
               R"({"version": 1, "messages": [{"role": "user", "text": "next", "ts": 1700000000002}, )"
               R"({"role": "ai", "text": "Working.", "ts": 1700000000003}], "interrupted": true, "truncated": false, )"
               R"("conversations": [{"title": "Make it brighter", "ts": 1700000000001, "messages": [{"role": "user", )"
               R"("text": "Make it brighter", "ts": 1700000000000}, {"role": "ai", "text": "Brighter now.", "ts": 1700000000001}]}]})");

    // 70000 characters: the newest six messages fit within 63800.
    test::ChatScene big;
    // Each note is one digit and 9999 letters, so six take 60000 characters and the seventh would
    // exceed 63800. Note 0 is the oldest and is the one left out.
    for (int i = 0; i < 7; ++i)
        big.chat().addNote (juce::String (i) + juce::String::repeatedString ("x", 9999));
    auto saved = big.chat().save();
    EXPECT_TRUE ((bool) saved["truncated"]);
    EXPECT_FALSE ((bool) saved["interrupted"]);
    ASSERT_EQ (saved["messages"].size(), 6);
    EXPECT_TRUE (saved["messages"][0]["text"].toString().startsWith ("1x"));
    EXPECT_FALSE (saved.hasProperty ("conversations"));

    test::ChatScene restored;
    restored.chat().restore (saved);
    const auto lines = restored.lines();
    ASSERT_EQ (lines.size(), 7);
    EXPECT_EQ (lines[0], "tool: Earlier messages are outside the saved history limit.");
    EXPECT_TRUE (lines[1].startsWith ("tool: 1x"));
    EXPECT_TRUE (lines[6].startsWith ("tool: 6x"));

    // Archived conversations of 20000 characters each: two fit within 48000, the older ones stay out.
    test::ChatScene archived;
    for (int i = 1; i <= 3; ++i)
    {
        // The question has 7 characters, which brings each conversation to 20000: two make 40000,
        // and a third would make 60000. A conversation that does not fit is left out whole.
        archived.exchange ("topic " + juce::String (i), juce::String::repeatedString ("y", 20000 - 7));
        archived.chat().newConversation();
    }
    saved = archived.chat().save();
    ASSERT_EQ (saved["conversations"].size(), 2);
    EXPECT_EQ (saved["conversations"][0]["title"], "topic 3");
    EXPECT_EQ (saved["conversations"][1]["title"], "topic 2");
}

TEST (ChatSessionState, ASavedFormComesBackWithTheSameMessagesAndArchiveButNothingAttached)
{
    test::ChatScene scene;
    scene.exchange ("first topic", "first answer", "s-1");
    scene.chat().newConversation();
    scene.say ("Make it brighter");
    scene.play (test::textEvent ("Brighter now."));
    scene.play (test::doneEvent ("s-2", changeList(), {}, "verified"));
    const auto saved = scene.chat().save();

    test::ChatScene other;
    other.chat().addNote ("a line that goes");
    const auto changes = other.changes;
    // Goes through JSON text and back, so the numbers must come through as the integers that a
    // restore accepts.
    other.chat().restore (juce::JSON::parse (juce::JSON::toString (saved, true)));
    EXPECT_EQ (other.changes, changes) << "a restore tells nobody";
    EXPECT_EQ (test::json (other.chat().save()), test::json (saved));
    EXPECT_EQ (other.lines(), juce::StringArray ({ "user: Make it brighter", "ai: Brighter now." }));
    EXPECT_FALSE (other.messages()[1].hasProperty ("changes"));
    EXPECT_FALSE (other.messages()[1].hasProperty ("verification"));
    EXPECT_EQ (test::json (other.chat().state()["conversations"]),
               R"([{"id": "c1", "title": "first topic", "ts": 1700000000001, "count": 1}])");

    // The restored conversation carries on in a fresh session, with its transcript.
    other.say ("and now?");
    EXPECT_EQ (other.engine->sent.back().sessionId, "");
    EXPECT_TRUE (other.engine->sent.back().text.contains ("\"text\": \"Brighter now.\""));
}

// The current conversation is judged as a whole: one entry with an unknown role or a text that is
// not a string refuses the entire list, and the version must be the integer 1, not a string or
// 1.0.
TEST (ChatSessionState, ASavedFormThatCannotBeReadBecomesOneLine)
{
    const juce::String archive = R"(, "conversations": [{"title": "kept?", "messages": [{"role": "user", "text": "x"}]}])";
    const char* const cases[] = {
        R"(5)",
        R"("a text")",
        R"({"version": 2, "messages": []})",
        R"({"version": "1", "messages": []})",
        R"({"version": 1.0, "messages": []})",
        R"({"messages": []})",
        R"({"version": 1})",
        R"({"version": 1, "messages": {"0": {"role": "user", "text": "x"}}})",
        R"({"version": 1, "messages": [{"role": "system", "text": "x"}, {"role": "user", "text": "y"}]})",
        R"({"version": 1, "messages": [{"role": "user", "text": 5}]})",
        R"({"version": 1, "messages": [{"role": "user"}]})",
        R"({"version": 1, "messages": [[]]})",
        R"({"version": 1, "messages": ["user: x"]})",
    };
    for (const auto* text : cases)
    {
        SCOPED_TRACE (text);
        test::ChatScene scene;
        scene.exchange ("before", "gone");
        // fromString also reads bare values such as 5, which parse does not take at the top level.
        auto form = juce::JSON::fromString (text);
        // Objects get a readable archive spliced in before the closing brace, to prove that it is
        // discarded along with the unreadable messages.
        if (form.getDynamicObject() != nullptr)
            form = juce::JSON::parse (juce::String (text).dropLastCharacters (1) + archive + "}");
        scene.chat().restore (form);
        EXPECT_EQ (scene.lines(), juce::StringArray (notRestored));
        EXPECT_EQ (scene.chat().state()["conversations"].size(), 0);
    }

    // Nothing saved is an empty conversation, without a line.
    test::ChatScene scene;
    scene.exchange ("before", "gone");
    scene.chat().restore ({});
    EXPECT_EQ (scene.lines().size(), 0);
}

// Two of the 200 places are reserved for the lines a restore may add, one at the top and one at
// the end. Of 250 messages, 198 fit, so the first one kept is 250 - 198 + 1 = 53.
TEST (ChatSessionState, ARestoreKeepsTheNewest198MessagesAndNotesWhatItLeftOutAndWhatWasInterrupted)
{
    test::ChatScene scene;
    scene.chat().restore (parse (R"({"version": 1, "interrupted": true, "messages": )" + messagesOf (250) + "}"));
    const auto lines = scene.lines();
    ASSERT_EQ (lines.size(), ChatSession::maxMessages);
    EXPECT_EQ (lines[0], "tool: Earlier messages are outside the saved history limit.");
    EXPECT_EQ (lines[1], "user: msg 53");
    EXPECT_EQ (lines[198], "user: msg 250");
    EXPECT_EQ (lines[199], "tool: stopped: the project was saved before this reply finished");
    // Ids go from the newest message backwards.
    EXPECT_EQ (scene.messages()[198]["id"], "m1");
    EXPECT_EQ (scene.messages()[1]["id"], "m198");
    EXPECT_EQ ((juce::int64) scene.messages()[198]["ts"], 250);

    // A saved form that says it was truncated keeps that note, also when everything fits.
    test::ChatScene marked;
    marked.chat().restore (parse (R"({"version": 1, "truncated": true, "messages": )" + messagesOf (2) + "}"));
    EXPECT_EQ (marked.lines(), juce::StringArray ({ "tool: Earlier messages are outside the saved history limit.",
                                                    "user: msg 1", "user: msg 2" }));
}

// Unlike the current messages, archived ones are filtered entry by entry: an unknown role drops
// that message alone, and a conversation is dropped when no message remains.
TEST (ChatSessionState, AHostileSavedFormIsCutToTheConversationsLimits)
{
    juce::StringArray conversations;
    // An unreadable entry, one without messages and one whose messages are all unreadable are skipped.
    conversations.add ("7");
    conversations.add (R"({"title": "none"})");
    conversations.add (R"({"title": "only junk", "messages": [{"role": "system", "text": "x"}, 3]})");
    // Breaks three limits at once: a title of 100 characters, a time that is not an integer, and
    // 300 messages.
    conversations.add (R"({"title": ")" + juce::String::repeatedString ("T", 100) + R"(", "ts": 1.5, "messages": )"
                       + messagesOf (300) + "}");
    // Has no title, so one is made from the user message with its line break turned into a blank;
    // the system message between the others disappears.
    conversations.add (R"({"messages": [{"role": "tool", "text": "x"}, {"role": "system", "text": "hidden"}, )"
                       R"({"role": "user", "text": "untitled\nrequest", "ts": "9"}], "ts": 77})");
    // With the two above, 27 readable conversations compete for the 20 places.
    for (int i = 0; i < 25; ++i)
        conversations.add (R"({"title": "more", "messages": [{"role": "ai", "text": "x"}]})");

    const auto huge = juce::String::repeatedString ("h", 50000);
    test::ChatScene scene;
    scene.chat().restore (parse (R"({"version": 1, "interrupted": "yes", "messages": [{"role": "ai", "text": ")" + huge
                                 + R"(", "ts": -3}, {"role": "user", "text": "short", "ts": 2.5}], "conversations": [)"
                                 + conversations.joinIntoString (", ") + "]}"));

    // Texts are cut to 32000 characters, times that are not integers read 0, and "yes" is not true.
    const auto messages = scene.messages();
    ASSERT_EQ (messages.size(), 2);
    // A restored text is cut without an ellipsis, unlike one that addNote cuts.
    EXPECT_EQ (messages[0]["text"].toString(), huge.substring (0, 32000));
    EXPECT_EQ ((juce::int64) messages[0]["ts"], -3);
    EXPECT_EQ ((juce::int64) messages[1]["ts"], 0);

    const auto archive = scene.chat().state()["conversations"];
    ASSERT_EQ (archive.size(), ChatSession::maxArchived);
    EXPECT_EQ (archive[0]["title"], juce::String::repeatedString ("T", 80));
    EXPECT_EQ ((juce::int64) archive[0]["ts"], 300) << "the newest message's time stands in for one that is not an integer";
    EXPECT_EQ ((int) archive[0]["count"], ChatSession::maxMessages) << "an archived conversation keeps its newest 200";
    EXPECT_EQ (archive[1]["title"], "untitled request");
    EXPECT_EQ ((juce::int64) archive[1]["ts"], 77);
    EXPECT_EQ ((int) archive[1]["count"], 1);

    // Opening them shows what was kept.
    ASSERT_TRUE ((bool) scene.chat().openConversation (archive[0]["id"].toString())["ok"]);
    EXPECT_EQ (scene.lines()[0], "user: msg 101");
    // Opening the first entry put the short conversation at the front of the archive in its place,
    // so index 1 is still the untitled one.
    ASSERT_TRUE ((bool) scene.chat().openConversation (scene.chat().state()["conversations"][1]["id"].toString())["ok"]);
    EXPECT_EQ (scene.lines(), juce::StringArray ({ "tool: x", "user: untitled\nrequest" }));
}

TEST (ChatSessionState, ARestoreDuringATurnEndsItAndStartsAfresh)
{
    test::ChatScene scene;
    scene.exchange ("hello", "hi", "s-1");
    scene.say ("more");
    // The busy error leaves a last error in the diagnostics, and the turn started next is still
    // running, so the restore has both to clear.
    scene.play (test::errorEvent (ChatErrorKind::busy));
    scene.say ("again");
    // Keeps the running turn's callback, so an event can still arrive through it after the restore
    // has cancelled the engine.
    auto lateCallback = scene.engine->onEvent;

    scene.chat().restore (parse (R"({"version": 1, "messages": [{"role": "user", "text": "saved", "ts": 1}]})"));
    EXPECT_EQ (scene.engine->cancels, 1);
    EXPECT_FALSE (scene.chat().isBusy());
    lateCallback (test::textEvent ("late"));
    EXPECT_EQ (scene.lines(), juce::StringArray ("user: saved"));
    EXPECT_EQ (scene.chat().state()["error"].toString(), "");
    EXPECT_EQ (scene.chat().diagnostics()["last_error"].toString(), "");

    scene.say ("next");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "");
}
} // namespace morlex

namespace morlex
{
// One session answers for all rows although it was made before their overrides were set, so the
// paths are worked out at each call and not kept from construction.
TEST (ChatSessionState, TheDiagnosticsNameTheFilesInFullAndNothingForARelativeOverride)
{
    test::ChatScene scene;
    scene.say ("hello");
    scene.play (test::errorEvent (ChatErrorKind::failed, "hosted request failed"));

    test::TemporaryFolder data;
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
    struct Case
    {
        const char* name;
        std::optional<juce::String> config, logs;
        juce::String configPath, logPath;
    };
    const auto logName = "chat-" + juce::String (currentProcessId()) + ".log";
    // With no override, both paths lie under MORLEX_DATA_DIR. A relative override gives an empty
    // path instead of being resolved against some folder.
    const Case cases[] = {
        { "defaults", std::nullopt, std::nullopt, (data / "chat.json").getFullPathName(),
          (data / "Logs" / logName).getFullPathName() },
        { "absolute overrides", juce::String ("/etc/halvardin/chat.json"), juce::String ("/var/log/halvardin"),
          "/etc/halvardin/chat.json", "/var/log/halvardin/" + logName },
        { "relative overrides", juce::String ("chat.json"), juce::String ("logs"), {}, {} },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const test::ScopedEnvironment config ("MORLEX_CHAT_CONFIG", row.config);
        const test::ScopedEnvironment logs ("MORLEX_CHAT_LOG_DIR", row.logs);
        auto* expected = new juce::DynamicObject();
        expected->setProperty ("log_path", row.logPath);
        expected->setProperty ("config_path", row.configPath);
        expected->setProperty ("last_error", "hosted request failed");
        EXPECT_EQ (test::json (scene.chat().diagnostics()), test::json (juce::var (expected)));
    }
}
} // namespace morlex
