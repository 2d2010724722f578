/*
 * Drives a chat session with scripted engine events and checks how they move a turn along or end
 * it. A scene sends a user message, plays events at the session, and the tests then compare the
 * page state, the message lines, the chat log and the diagnostics. Order matters, because an event
 * counts while a turn runs and is dropped once that turn has ended. Rack actions come in through
 * the scene's activity list, which the session reads when an event arrives. The session id of a
 * later send shows what the earlier turns left behind.
 */
#include "ChatTestSupport.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// Expected both for an error of kind failed and for a turn that ends with neither words nor rack
// changes, so the two paths must keep the same wording.
const juce::String couldNotAnswer =
    "Halvardin could not answer this time. Try again, and if it keeps happening, check your internet connection.";

juce::var changeList (const juce::String& kind)
{
    auto* change = new juce::DynamicObject();
    change->setProperty ("kind", kind);
    return juce::Array<juce::var> { juce::var (change) };
}
} // namespace

TEST (ChatSessionEvents, EveryErrorKindEndsTheTurnWithItsUserTextAndTheEngineTextGoesToTheLog)
{
    struct Case
    {
        ChatErrorKind kind;
        bool heardText;
        bool hosted;
        juce::String userText;
        bool needsSetup;
        juce::String hint; // the chat log's second line, if any
    };
    // A named kind fixes the user text by itself. With kind none, earlier text means the engine
    // stopped midway, while silence is taken as a failure to start and asks for setup; whether the
    // engine is hosted then changes the hint and not the user text. The value 99 lies outside the
    // kinds listed above it and ends like a failed start, but without a hint.
    const Case cases[] = {
        { ChatErrorKind::credentialRefused, false, true,
          "The AI service did not accept this computer's access token. Check the access token in chat.json, then try again.",
          true, {} },
        { ChatErrorKind::busy, false, true, "Halvardin is busy right now. Try again in a moment.", false, {} },
        { ChatErrorKind::runInProgress, false, true, "A previous request is still finishing. Try again in a minute.", false, {} },
        { ChatErrorKind::failed, false, true, couldNotAnswer, false, {} },
        { ChatErrorKind::sessionLost, false, true,
          "Halvardin lost track of this conversation. Send your message again and it will carry on from the last few messages.",
          false, {} },
        { ChatErrorKind::tooOld, false, true,
          "This version of Halvardin can no longer use the AI. Update it from the banner at the top; your rack keeps working.",
          false, {} },
        { ChatErrorKind::runGone, false, true, "Halvardin was updated - send your message again.", false, {} },
        { ChatErrorKind::serviceUnavailable, false, true, "The AI service is unavailable right now. Try again later.", false, {} },
        { ChatErrorKind::rackUnfinished, false, true,
          "This reply ended before the rack finished its last step. Check the rack, then send again.", false, {} },
        { ChatErrorKind::none, true, true, "Halvardin stopped before finishing. Try again.", false, {} },
        { ChatErrorKind::none, false, true, "Halvardin could not start on this computer.", true,
          "check this computer's internet connection, then send the message again" },
        { ChatErrorKind::none, false, false, "Halvardin could not start on this computer.", true,
          "if the engine or the bridge has moved: run tools/setup-chat.sh and try again" },
        { (ChatErrorKind) 99, false, true, "Halvardin could not start on this computer.", true, {} },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.userText + (row.heardText ? " after text" : "") + (row.hosted ? "" : " (not hosted)"));
        test::ChatScene scene (true, row.hosted);
        scene.say ("hello");
        // Sets a phase first, so that the missing phase checked below proves that the error
        // removed it.
        scene.play (test::statusEvent ("thinking"));
        if (row.heardText)
            scene.play (test::textEvent ("Half an answer"));
        scene.play (test::errorEvent (row.kind, "internal reason"));

        const auto state = scene.chat().state();
        EXPECT_FALSE ((bool) state["busy"]);
        EXPECT_FALSE (state.hasProperty ("phase"));
        EXPECT_EQ (state["error"].toString(), row.userText);
        EXPECT_EQ ((bool) state["needs_setup"], row.needsSetup);
        EXPECT_EQ (scene.lines().strings.getLast(), "ai: " + row.userText);
        EXPECT_EQ (scene.chat().diagnostics()["last_error"], "internal reason");

        // The engine's reason goes to the log behind a prefix; a hint follows as a separate line,
        // and a row with an empty hint expects exactly one line.
        juce::StringArray log { "the engine failed: internal reason" };
        if (row.hint.isNotEmpty())
            log.add (row.hint);
        EXPECT_EQ (scene.chatLogLines(), log);

        // The next send clears the failure the page shows; the internal text stays for the diagnostics.
        scene.say ("again");
        // No event of the new turn has been played yet, so the send alone must have done this.
        EXPECT_EQ (scene.chat().state()["error"].toString(), "");
        EXPECT_FALSE ((bool) scene.chat().state()["needs_setup"]);
        EXPECT_EQ (scene.chat().diagnostics()["last_error"], "internal reason");
        scene.play (test::textEvent ("ok"));
        scene.play (test::doneEvent());
        // A turn that finishes normally is what clears the internal text.
        EXPECT_EQ (scene.chat().diagnostics()["last_error"], "");
    }
}

// Both the revision and the number of change notices are watched: a repeated phase must move
// neither, while a new phase adds a single notice.
TEST (ChatSessionEvents, PhasesShowWhileTheTurnRunsAndARepeatedPhaseChangesNothing)
{
    test::ChatScene scene;
    scene.say ("hello");
    EXPECT_FALSE (scene.chat().state().hasProperty ("phase"));

    scene.play (test::statusEvent ("reading"));
    EXPECT_EQ (scene.chat().state()["phase"], "reading");
    const auto rev = scene.chat().state()["rev"];
    const auto changes = scene.changes;
    scene.play (test::statusEvent ("reading"));
    EXPECT_EQ (scene.chat().state()["rev"], rev);
    EXPECT_EQ (scene.changes, changes);

    scene.play (test::statusEvent ("tuning"));
    EXPECT_EQ (scene.chat().state()["phase"], "tuning");
    EXPECT_EQ (scene.changes, changes + 1);

    // An action of the AI that arrives with a repeated phase is still told to the rack.
    scene.activity.add ("set_params", "Drive 3 dB on Saturator", 0, 1, "ai", 1);
    scene.play (test::statusEvent ("tuning"));
    EXPECT_EQ (scene.lines().strings.getLast(), "tool: Drive 3 dB on Saturator");
    // Counted from before the repeated phase: one notice for tuning and one for the mirrored tool
    // line.
    EXPECT_EQ (scene.changes, changes + 2);
    scene.play (test::textEvent ("Done tuning."));
    scene.play (test::doneEvent());
    EXPECT_FALSE (scene.chat().state().hasProperty ("phase"));
}

// Silence is judged by its effects. Either a list of changes in the done event or a mirrored AI
// action counts as work done; with neither, the turn becomes a failure.
TEST (ChatSessionEvents, ATurnWithoutTextEndsWithDoneWhenItChangedTheRackElseWithTheCouldNotAnswerMessage)
{
    struct Case
    {
        const char* name;
        bool activity;
        bool changes;
        juce::String last;
    };
    const Case cases[] = {
        { "changes in the done event", false, true, "ai: Done." },
        { "an action of the AI", true, false, "ai: Done." },
        { "neither", false, false, "ai: " + couldNotAnswer },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        test::ChatScene scene;
        scene.say ("tidy up");
        if (row.activity)
            scene.activity.add ("chain_edit", "Bypassed EQ", 0, 1, "ai", 1);
        scene.play (test::doneEvent ("s-1", row.changes ? changeList ("param") : juce::var()));

        EXPECT_EQ (scene.lines().strings.getLast(), row.last);
        const bool failed = ! row.activity && ! row.changes;
        EXPECT_EQ (scene.chat().state()["error"].toString(), failed ? couldNotAnswer : juce::String());
        // No error event was played, so the session logs its own sentence instead of one with an
        // engine reason.
        EXPECT_EQ (scene.chatLogLines(), failed ? juce::StringArray ("the turn ended without a word from the engine")
                                                : juce::StringArray());
        if (row.changes)
        {
            // Index 1 is the Done line that the session made up, right after the user's message;
            // the reported changes hang on it as on a real answer.
            EXPECT_EQ (test::json (scene.messages()[1]["changes"]), R"([{"kind": "param"}])");
        }
    }
}

TEST (ChatSessionEvents, WhatTheTurnDidIsAttachedToItsNewestAnswerOnly)
{
    test::ChatScene scene;
    scene.exchange ("earlier", "an earlier answer");
    scene.say ("check it");
    scene.play (test::textEvent ("First part."));
    scene.play (test::textEvent ("Second part."));
    // Recorded after the last text, so the session first picks it up while handling the done
    // event. The tool line therefore comes after the second answer.
    scene.activity.add ("set_params", "Gain 1 dB on EQ", 0, 1, "ai", 1);

    auto* measured = new juce::DynamicObject();
    measured->setProperty ("level_db", -14.0);
    // The details of the done event must skip that trailing tool line and go to the newest message
    // of the AI.
    scene.play (test::doneEvent ("s-2", changeList ("param"), juce::var (measured), "partial"));

    EXPECT_EQ (scene.lines(), juce::StringArray ({ "user: earlier", "ai: an earlier answer", "user: check it",
                                                   "ai: First part.", "ai: Second part.", "tool: Gain 1 dB on EQ" }));
    const auto messages = scene.messages();
    for (const int index : { 1, 3, 5 })
    {
        SCOPED_TRACE (index);
        EXPECT_FALSE (messages[index].hasProperty ("verification"));
        EXPECT_FALSE (messages[index].hasProperty ("changes"));
    }
    EXPECT_EQ (messages[4]["verification"], "partial");
    EXPECT_EQ (test::json (messages[4]["changes"]), R"([{"kind": "param"}])");
    EXPECT_EQ (test::json (messages[4]["measured"]), R"({"level_db": -14.0})");
}

TEST (ChatSessionEvents, TheSessionIdFollowsTheServiceAndTwoSilentFailuresInARowStartAfresh)
{
    test::ChatScene scene;
    scene.exchange ("one", "first", "s-1");
    scene.say ("two");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "s-1");
    scene.play (test::textEvent ("second"));
    scene.play (test::doneEvent ()); // an empty id keeps the session
    scene.say ("three");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "s-1");

    // One silent failure keeps the session; a second in a row on it drops it.
    scene.play (test::errorEvent (ChatErrorKind::failed));
    scene.say ("four");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "s-1");
    // No text came in either failing turn, so the count reaches two and the next send goes out
    // without an id.
    scene.play (test::errorEvent (ChatErrorKind::failed));
    scene.say ("five");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "");

    // A failure after some text resets the count.
    scene.play (test::textEvent ("hi"));
    scene.play (test::doneEvent ("s-2"));
    scene.say ("six");
    // The count is one after this turn; the partly answered turn takes it back to zero, and the
    // failure of eight makes it one again. Without that reset, nine would be sent without an id.
    scene.play (test::errorEvent (ChatErrorKind::failed));
    scene.say ("seven");
    scene.play (test::textEvent ("partly"));
    scene.play (test::errorEvent (ChatErrorKind::failed));
    scene.say ("eight");
    scene.play (test::errorEvent (ChatErrorKind::failed));
    scene.say ("nine");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "s-2");

    // A lost session is dropped at once; an error event can also name the session.
    scene.play (test::errorEvent (ChatErrorKind::sessionLost, "gone", "s-3"));
    scene.say ("ten");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "");
    // A busy error does not end the session, so the id it names is taken over for the next send.
    scene.play (test::errorEvent (ChatErrorKind::busy, "slow down", "s-4"));
    scene.say ("eleven");
    EXPECT_EQ (scene.engine->sent.back().sessionId, "s-4");
}

// Text, error and status are each played with no turn running. The compared state includes its
// revision, so even a change that left the same messages would show.
TEST (ChatSessionEvents, EventsAfterTheTurnEndedAreIgnored)
{
    test::ChatScene scene;
    scene.exchange ("hello", "hi");
    const auto state = test::json (scene.chat().state());
    scene.play (test::textEvent ("more"));
    scene.play (test::errorEvent (ChatErrorKind::failed));
    scene.play (test::statusEvent ("thinking"));
    EXPECT_EQ (test::json (scene.chat().state()), state);
    EXPECT_TRUE (scene.chatLogLines().isEmpty());
}
} // namespace morlex
