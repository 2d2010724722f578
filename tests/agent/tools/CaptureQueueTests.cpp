/*
 * Drives a rack's capture renders through its chat, hub and direct tool entry points and checks
 * who is answered, in what order and with which text. Calls made through the chat or hub entry are
 * queued, and their replies arrive while the test pumps the message loop. A recorder notes each
 * reply as it comes, so a test can compare the sequence as well as the content. The later tests
 * take away what a render depends on: the caller that wants it, a plug-in that returns, and
 * finally the rack itself.
 */
#include "FixturePaths.h"
#include "agent/ToolResult.h"
#include "agent/PlayingRack.h"
#include "measure/capture/ShadowScene.h"

#include "platform/JsonText.h"

#include <memory>
#include <vector>

namespace morlex
{
using test::PlayingRack;

namespace
{
/** What the callers of the queue heard, in the order they heard it. */
struct Answers
{
    // Names in the order their answers arrived, whereas names and byName stay in the order the
    // replies were created.
    std::vector<juce::String> order;
    std::vector<juce::var> byName;
    juce::StringArray names;

    // The returned callback keeps a pointer to this object, so the recorder must outlive every
    // call it was handed to. It stores an index and not a reference, because a later replyFor can
    // reallocate byName.
    ToolDispatcher::Reply replyFor (const juce::String& name)
    {
        names.add (name);
        byName.emplace_back();
        const auto index = byName.size() - 1;
        return [this, name, index] (const juce::var& answer)
        {
            order.push_back (name);
            byName[index] = answer;
        };
    }

    // The name must have been passed to replyFor: indexOf gives -1 for any other. A void value
    // means that call has not been answered yet.
    const juce::var& of (const juce::String& name) const { return byName[(size_t) names.indexOf (name)]; }
    juce::String sequence() const { return juce::StringArray (order.data(), (int) order.size()).joinIntoString (","); }
};

// Two seconds is less than the 3 s the tests using it play first, so a render that succeeds has
// its full length.
const juce::var captureArgs = juce::JSON::parse (R"({"of": "capture", "seconds": 2})");
} // namespace

TEST (CaptureQueue, CallsFromTwoCallersAreAnsweredInOrderOneAtATime)
{
    PlayingRack playing ([] (juce::int64 i, int c) { return PlayingRack::noise (i, c, 0.2f); });
    playing.play (3.0);
    auto& rack = *playing.rack;

    Answers answers;
    rack.handleChatToolCall ("measure", captureArgs, answers.replyFor ("chat 1"), {});
    rack.handleHubToolCall ("measure", captureArgs, answers.replyFor ("hub"), {});
    rack.handleChatToolCall ("measure", captureArgs, answers.replyFor ("chat 2"), {});
    EXPECT_EQ (answers.sequence(), ""); // all three wait for the renderer

    // The answers are delivered from the message loop, so nothing can arrive until the test pumps
    // it.
    ASSERT_TRUE (test::pumpUntil ([&] { return answers.order.size() == 3; }, 120000));
    EXPECT_EQ (answers.sequence(), "chat 1,hub,chat 2");
    // Each rendered in full: none was refused because another held the renderer.
    for (const auto* name : { "chat 1", "hub", "chat 2" })
    {
        SCOPED_TRACE (name);
        EXPECT_TRUE ((bool) answers.of (name)["ok"]) << toJsonText (answers.of (name));
        EXPECT_DOUBLE_EQ ((double) answers.of (name)["result"]["rendered_s"], 2.0);
    }
}

TEST (CaptureQueue, ACallerThatStoppedWaitingIsSkippedAndTheQueueGoesOn)
{
    PlayingRack playing ([] (juce::int64 i, int c) { return PlayingRack::noise (i, c, 0.2f); });
    playing.play (3.0);
    auto& rack = *playing.rack;

    Answers answers;
    // Shared, so that every copy of the predicate the rack may hold sees the flag change made here
    // after the call was queued.
    auto gaveUp = std::make_shared<bool> (false);
    const auto stillWaiting = [gaveUp] { return ! *gaveUp; };
    rack.handleChatToolCall ("measure", captureArgs, answers.replyFor ("first"), {});
    rack.handleHubToolCall ("measure", captureArgs, answers.replyFor ("gave up"), stillWaiting);
    // No plug-in is loaded, so this call is bound to be refused. Its place at the end of the
    // sequence shows that even a refusal waits its turn behind the calls queued before it.
    rack.handleChatToolCall ("audition_presets", juce::JSON::parse (R"({"slot": 0, "presets": ["x"]})"),
                             answers.replyFor ("last"), {});
    *gaveUp = true;

    ASSERT_TRUE (test::pumpUntil ([&] { return answers.order.size() == 3; }, 120000));
    EXPECT_EQ (answers.sequence(), "first,gave up,last");
    EXPECT_TRUE ((bool) answers.of ("first")["ok"]);
    EXPECT_EQ (toJsonText (answers.of ("gave up")),
               toJsonText (ToolResult::error ("the capture measurement was cancelled: nobody is waiting for it any more")));
    EXPECT_EQ (answers.of ("last")["error"].toString(), "no plugin in slot 0"); // its own refusal, in its turn

    // A render whose caller stops waiting while it runs is stopped with the same text.
    auto leaving = std::make_shared<bool> (false);
    juce::var answer;
    rack.handleChatToolCall ("measure", captureArgs, [&] (const juce::var& a) { answer = a; }, [leaving] { return ! *leaving; });
    *leaving = true;
    // The call is the only one outstanding, so a non-void answer can only be the one for the
    // caller that left.
    ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 60000));
    EXPECT_EQ (answer["error"].toString(), "the capture measurement was cancelled: nobody is waiting for it any more");

    // The queue is free again afterwards.
    EXPECT_TRUE ((bool) playing.call ("measure", R"({"of": "capture", "seconds": 1})")["ok"]);
}

TEST (CaptureQueue, WhileACancelledRenderStillStopsTheCallsWaitUpTo90Seconds)
{
    // The rack's clock reads this counter, which moves only when the test stores a value. Real
    // time spent pumping therefore never ages a waiting call, and the limit can be tested to the
    // millisecond.
    auto counter = std::make_shared<std::atomic<std::uint32_t>> (5000);
    Clock clock = Clock::system();
    clock.counterMs = [counter] { return counter->load(); };
    PlayingRack playing ([] (juce::int64 i, int c) { return PlayingRack::noise (i, c, 0.2f); }, clock);
    ASSERT_TRUE (playing.load (fixtures::kFxHold));
    playing.play (3.0);
    auto& rack = *playing.rack;

    // A render stuck inside a plug-in is cancelled; its worker cannot stop until the plug-in lets go.
    test::HoldFixture::Held held;
    Answers answers;
    auto wanted = std::make_shared<bool> (true);
    rack.handleChatToolCall ("measure", captureArgs, answers.replyFor ("stuck"), [wanted] { return *wanted; });
    // The render has to be inside the plug-in before its caller gives up; cancelled earlier, it
    // might stop without ever getting stuck.
    ASSERT_TRUE (test::pumpUntil ([] { return test::HoldFixture::waiting(); }, 30000));
    *wanted = false;
    // The caller gets its answer while the plug-in is still holding the worker, so from here on
    // the renderer is occupied by a render nobody wants.
    ASSERT_TRUE (test::pumpUntil ([&] { return answers.order.size() == 1; }, 30000));

    // Each new call sweeps the queue: a call that waited 90000 ms stays, one ms more and it is answered.
    const auto start = counter->load();
    rack.handleChatToolCall ("measure", captureArgs, answers.replyFor ("long wait"), {});
    // With start at 5000 the counter now reads 95000: "long wait" has waited exactly 90000 ms,
    // which is still within the limit.
    counter->store (start + 90000);
    rack.handleHubToolCall ("measure", captureArgs, answers.replyFor ("second"), {});
    EXPECT_EQ (answers.sequence(), "stuck");
    // At 95001 "long wait" has waited 90001 ms and is answered with an error, while "second",
    // queued at 95000, has waited 1 ms and stays.
    counter->store (start + 90001);
    rack.handleHubToolCall ("measure", captureArgs, answers.replyFor ("third"), {});
    EXPECT_EQ (answers.sequence(), "stuck,long wait");
    EXPECT_EQ (toJsonText (answers.of ("long wait")),
               toJsonText (ToolResult::error ("the previous capture render has not stopped yet; measure again later")));

    // Once the plug-in lets go and the worker stops, the others render in their turn.
    test::HoldFixture::hold (false);
    // The counter stays at 95001, so neither remaining call can run into the limit while the
    // worker finishes.
    ASSERT_TRUE (test::pumpUntil ([&] { return answers.order.size() == 4; }, 60000));
    EXPECT_EQ (answers.sequence(), "stuck,long wait,second,third");
    EXPECT_TRUE ((bool) answers.of ("second")["ok"]) << toJsonText (answers.of ("second"));
    EXPECT_TRUE ((bool) answers.of ("third")["ok"]) << toJsonText (answers.of ("third"));
}

TEST (CaptureQueueLifetime, ClosingTheRackAnswersTheRunningAndEveryWaitingCall)
{
    PlayingRack playing ([] (juce::int64 i, int c) { return PlayingRack::noise (i, c, 0.2f); });
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs)); // the audition reaches the renderer
    playing.play (12.0);

    Answers answers;
    // Twelve seconds, all that was played, and no pumping before the close, so all three calls are
    // still unanswered when the rack goes.
    const auto longCapture = juce::JSON::parse (R"({"of": "capture", "seconds": 12})");
    playing.rack->handleChatToolCall ("measure", longCapture, answers.replyFor ("rendering"), {});
    playing.rack->handleHubToolCall ("measure", longCapture, answers.replyFor ("second"), {});
    playing.rack->handleChatToolCall ("audition_presets", juce::JSON::parse (R"({"slot": 0, "presets": ["Warm"]})"),
                                      answers.replyFor ("third"), {});
    ASSERT_TRUE (answers.order.empty());

    playing.rack->releaseResources();
    playing.rack.reset();

    // Checked without pumping first: closing the rack must itself deliver all the answers, the
    // running call's first and then the waiting ones in queue order.
    ASSERT_EQ (answers.sequence(), "rendering,second,third");
    for (const auto* name : { "rendering", "second", "third" })
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (toJsonText (answers.of (name)),
                   toJsonText (ToolResult::error ("the capture measurement was cancelled: the rack is closing")));
    }
    test::drainMessages(); // nothing posted for the rack may run after it has gone
}
} // namespace morlex

namespace morlex
{
TEST (CaptureQueueLifetime, ARackDestroyedWhileACallWaitsForItsRenderIsTouchedByNothingAfterTheWait)
{
    // The hub's developer calls and a direct call wait for their render on the message thread;
    // the host may close the rack in that loop. Nothing of the rack may be touched after it.
    const test::ScopedEnvironment devTools ("MORLEX_DEV_UI_HUB", juce::String ("1"));
    // One blocking call: throughHub picks whether its answer comes through the hub's callback or
    // as the return value of a direct call.
    struct Case
    {
        const char* name;
        bool throughHub;
        const char* tool;
        const char* args;
    };
    const Case cases[] = {
        { "a capture through the hub's window call", true, "ui.call", R"({"tool": "measure", "args": {"of": "capture"}})" },
        { "an audition called directly", false, "audition_presets", R"({"slot": 0, "presets": ["Warm", "Bright"], "seconds": 4})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PlayingRack playing ([] (juce::int64 i, int ch) { return PlayingRack::noise (i, ch, 0.2f); });
        ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
        playing.play (5.0);

        bool closed = false;
        // Posted before the call is made, so it runs inside the message loop that the call turns
        // while it waits, and destroys the rack underneath that call.
        juce::MessageManager::callAsync ([&]
        {
            playing.rack->releaseResources();
            playing.rack.reset();
            closed = true;
        });

        // Lives in the test and not in the rack, so it can still be read once the rack is gone.
        // Nothing is pumped after either call, so the answer has to be there when the call
        // returns.
        juce::var answer;
        if (c.throughHub)
            playing.rack->handleHubToolCall (c.tool, juce::JSON::parse (c.args), [&answer] (const juce::var& a) { answer = a; }, {});
        else
            answer = playing.rack->getTools().call (c.tool, juce::JSON::parse (c.args));

        ASSERT_TRUE (closed) << "the rack went while the call waited";
        EXPECT_EQ (toJsonText (answer), toJsonText (ToolResult::error ("the capture measurement was cancelled: the rack is closing")));
        // Runs whatever is still posted for the destroyed rack before the next case builds a new
        // one, so a late touch shows up under the case that caused it.
        test::drainMessages();
    }
}
} // namespace morlex
