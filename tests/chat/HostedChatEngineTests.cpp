// A chat turn at a scripted AI service on loopback: the run protocol, tool commands and their
// policy, cancellation and every transport failure, each ending as its error kind.
#include "agent/ActivityLog.h"
#include "chat/CancelSender.h"
#include "chat/ChatLog.h"
#include "chat/ChatSession.h"
#include "chat/HostedChatEngine.h"
#include "chat/HostedChatRun.h"
#include "chat/ServiceReply.h"
#include "chat/ServiceTransport.h"
#include "support/ScriptedService.h"
#include "support/HostedPlugins.h"
#include "support/ScratchSpace.h"
#include "support/MemberNames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

using namespace morlex;
using morlex::test::ScriptedService;

namespace
{
// Builds a JSON object from name and value pairs. Members keep the order in which they are listed,
// and a name given twice keeps its last value. Copies of the returned var share one object, so a
// change through one copy shows in the others.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The raw pointer needs no delete: the returned var takes a reference to the object and frees
    // it with the last copy.
    auto* o = new juce::DynamicObject();
    for (const auto& m : members)
        o->setProperty (m.first, m.second);
    return juce::var (o);
}

// A reply of the run protocol for the fixed run "run-1". The pairs in more are set last, so they
// add members or replace the two basic ones. A test that needs another run id builds its reply
// with object instead.
juce::var runState (const char* state, std::initializer_list<std::pair<const char*, juce::var>> more = {})
{
    auto value = object ({ { "runId", "run-1" }, { "state", state } });
    for (const auto& m : more)
        value.getDynamicObject()->setProperty (m.first, m.second);
    return value;
}

// The token given here comes back as "Bearer token-for-tests" in the authorization header that the
// first test checks.
ChatConfig localConfig (const ScriptedService& service)
{
    return test::hostedConfigFor (service, "token-for-tests");
}

/** Every event of the turns of one engine, as the conversation would receive them. */
struct EventLog
{
    // Kept in order of delivery and without a lock, so the callback has to run on the thread that
    // reads the log, which is the one pumping messages.
    std::vector<ChatEvent> events;

    // The callback holds a bare pointer to this log, so the log must neither move nor go while
    // messages that may call it are still pumped.
    ChatEngine::EventCallback callback()
    {
        return [this] (const ChatEvent& e) { events.push_back (e); };
    }

    // A turn ends with either a done or an error event; text and status events leave it open. The
    // whole list is searched, so the answer stays true once an end has arrived, and a log used for
    // a second turn would count as ended from the first one's end.
    bool ended() const
    {
        for (const auto& e : events)
            if (e.kind == ChatEvent::Kind::done || e.kind == ChatEvent::Kind::error)
                return true;
        return false;
    }

    // Null while nothing has arrived. Tests dereference it after runTurn returned true, which
    // needs at least one event. The pointer goes stale when the next event is added.
    const ChatEvent* last() const { return events.empty() ? nullptr : &events.back(); }

    // Notes and the final answer both arrive as text events, so this list holds them together in
    // order of delivery.
    juce::StringArray texts() const
    {
        juce::StringArray texts;
        for (const auto& e : events)
            if (e.kind == ChatEvent::Kind::text)
                texts.add (e.text);
        return texts;
    }

    // Status events carry the phases that the service names and also the engine's own
    // "reconnecting".
    juce::StringArray phases() const
    {
        juce::StringArray phases;
        for (const auto& e : events)
            if (e.kind == ChatEvent::Kind::status)
                phases.add (e.text);
        return phases;
    }
};

// Limits short enough for the failure tests to reach them quickly. The turn limit of 20 s lies
// above the 15 s that runTurn waits by default, so a turn that hangs shows up as a failed wait and
// not as a turn that timed out.
HostedChatEngine::Limits fastLimits()
{
    HostedChatEngine::Limits limits;
    limits.retryBudgetMs = 1500;
    limits.keepAliveMs = 200;
    limits.rackAnswerMs = 2000;
    limits.rackFinishMs = 2000;
    limits.turnMs = 20000;
    limits.pollMs = 10;
    return limits;
}

// An engine with the built-in transport whose instance id is 32 times "a", which the first test
// expects in the poll body. The limits are in place before any send. With an empty handler none is
// installed, which suits tests whose service asks for no command.
std::unique_ptr<HostedChatEngine> makeEngine (const ScriptedService& service,
                                              HostedChatEngine::ToolHandler handler = {},
                                              HostedChatEngine::Limits limits = fastLimits())
{
    auto engine = std::make_unique<HostedChatEngine> (localConfig (service), juce::String::repeatedString ("a", 32),
                                                      nullptr, nullptr, 120000);
    engine->setLimits (limits);
    if (handler)
        engine->setToolHandler (std::move (handler));
    return engine;
}

// Sends with an empty session id, then pumps messages until the log holds a done or error event.
// Pumping is needed because events and tool commands arrive as messages on this thread. Returns
// false when the time runs out; callers assert on it before they look at the last event.
bool runTurn (HostedChatEngine& engine, EventLog& log, const juce::String& text = "make it louder", int timeoutMs = 15000)
{
    engine.send (text, "", log.callback());
    return test::pumpUntil ([&] { return log.ended(); }, timeoutMs);
}

/** A service whose poll answers come from a list, one per poll, the last repeated. */
ScriptedService::Script pollScript (std::vector<juce::var> polls, juce::var start = runState ("running"))
{
    // The counter is shared and atomic: copies of the script go on with the same count, and the
    // service may call the script from a thread other than the test's.
    auto index = std::make_shared<std::atomic<int>> (0);
    // The start and the cancel have answers of their own. Any other request uses up one entry of
    // the list, so a posted command result moves the run forward just as a poll does.
    return [=] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        if (r.path == "/v1/runs")
            return ScriptedService::json (start);
        if (r.path.endsWith ("/cancel"))
            return ScriptedService::json (object ({ { "ok", true } }));
        // Stays on the last entry once the list is used up: with three entries the requests get 0,
        // 1, 2, 2, 2. The list must not be empty, as the index would then be -1.
        const int i = juce::jmin ((int) polls.size() - 1, index->fetch_add (1));
        return ScriptedService::json (polls[(size_t) i]);
    };
}
} // namespace

// Follows one plain turn from both ends: the events that the conversation receives, and the
// requests that the service got for them.
TEST (HostedChatEngine, ATurnThatAnswersTextSendsTheStartBodyAndDeliversPhaseNotesAnswerAndDone)
{
    ScriptedService service (pollScript ({
        runState ("running", { { "phase", "listening" }, { "notes", juce::Array<juce::var> { "first", "second" } } }),
        runState ("running", { { "phase", "listening" }, { "notes", juce::Array<juce::var> { "first", "second", "third" } } }),
        runState ("done", { { "text", "Louder now." }, { "status", "completed" }, { "sessionId", "s-9" },
                            { "verification", "partial" },
                            { "changes", juce::Array<juce::var> { object ({ { "kind", "param" } }), juce::var ("not an object") } },
                            { "measured", object ({ { "level_db", -14.5 }, { "tone_db", object ({ { "low", 1 }, { "air", "x" } }) } }) } }),
    }));
    auto engine = makeEngine (service);
    engine->setTrackNameProvider ([] { return juce::String ("Vocals"); });
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));

    // Two replies name the phase "listening", yet it is reported once, because an unchanged phase
    // makes no new event.
    EXPECT_EQ (log.phases(), juce::StringArray ({ "listening" }));
    // The notes in a reply are the whole list so far. The second reply repeats "first" and
    // "second", and only "third" is new, so each note appears once and the answer follows them.
    EXPECT_EQ (log.texts(), juce::StringArray ({ "first", "second", "third", "Louder now." }));
    const auto& done = *log.last();
    EXPECT_EQ (done.kind, ChatEvent::Kind::done);
    EXPECT_EQ (done.sessionId, "s-9");
    EXPECT_EQ (done.verification, "partial");
    // The service sent two changes; the one that is a plain string is dropped and the object
    // stays.
    ASSERT_EQ (done.changes.size(), 1);
    // Measured values are filtered and rebuilt: "air" goes because its value is not a number, the
    // integer 1 comes out as 1.0, and the members have the engine's order rather than the order
    // sent.
    EXPECT_EQ (juce::JSON::toString (done.measured, true), R"({"tone_db": {"low": 1.0}, "level_db": -14.5})");

    const auto requests = service.requests();
    // Guards the indexing below: the start request comes first and the first poll second.
    ASSERT_GE (requests.size(), 3u);
    const auto& start = requests.front();
    EXPECT_EQ (start.path, "/v1/runs");
    EXPECT_EQ (start.headers["authorization"], "Bearer token-for-tests");
    EXPECT_EQ (start.headers["content-type"], "application/json");
    EXPECT_EQ (start.headers["x-halvardin-platform"], "linux");
    EXPECT_EQ (start.headers["x-halvardin-version"], HALVARDIN_VERSION);
    const auto body = start.body.getDynamicObject();
    ASSERT_NE (body, nullptr);
    // The sessionId member is sent although this turn has an empty one, and the track name comes
    // from the provider set above.
    EXPECT_EQ (test::memberNames (start.body), juce::StringArray ({ "requestId", "instanceId", "userText", "sessionId", "locale", "trackName" }));
    EXPECT_EQ (start.body["requestId"].toString().length(), 32);
    EXPECT_EQ (start.body["userText"].toString(), "make it louder");
    EXPECT_EQ (start.body["trackName"].toString(), "Vocals");
    EXPECT_EQ (requests[1].path, "/v1/runs/run-1/poll");
    // A poll carries the instance id and nothing else; the run is named by the path.
    EXPECT_EQ (juce::JSON::toString (requests[1].body, true), R"({"instanceId": ")" + juce::String::repeatedString ("a", 32) + "\"}");
    EXPECT_EQ (service.countOf ("/cancel"), 0) << "a run the service ended is not cancelled";
}

// Each row gives the start reply, the one answer that all polls get, and the end the conversation
// must see. The rows differ in whether the run could start, whether the service ended it, and what
// it says about changes made.
TEST (HostedChatEngine, RunOutcomesBecomeTheirAnswersOrFailures)
{
    struct Case
    {
        const char* name;
        juce::var start;
        // Left void in the rows whose start reply has no usable run id, since those turns end
        // before any poll.
        juce::var poll;
        int kind;                    // the last event's kind
        juce::String text;           // error text, or the answer text
        // Checked in rows that end in an error; the rows that end done have none here.
        ChatErrorKind errorKind;
        // True where a run was accepted and the engine gives it up while the service has not ended
        // it, as with a changed run id or an unknown state. False where there is no valid run id
        // to cancel, or where the service itself reported done, error or cancelled.
        bool cancelSent;
    };
    const auto changes = juce::Array<juce::var> { object ({ { "kind", "chain" } }) };
    // What "changed" says decides between an answer and a failure. A run that ended in error with
    // "partial" or "unknown" ends as done with an explaining text, so that the user learns of the
    // changes, while "none" ends as an error. A cancelled run with "none" still ends as done, and
    // one that says nothing about changes ends as an error.
    const Case cases[] = {
        { "start without run id", object ({ { "state", "running" } }), {}, ChatEvent::Kind::error, "invalid hosted run ID", ChatErrorKind::failed, false },
        { "run id with a slash", object ({ { "runId", "a/b" }, { "state", "running" } }), {}, ChatEvent::Kind::error, "invalid hosted run ID", ChatErrorKind::failed, false },
        { "poll changes identity", runState ("running"), object ({ { "runId", "run-2" }, { "state", "running" } }), ChatEvent::Kind::error, "hosted run changed identity", ChatErrorKind::failed, true },
        { "done without text or completion", runState ("running"), runState ("done", { { "status", "partial" } }), ChatEvent::Kind::error, "hosted turn ended without completing the intent", ChatErrorKind::failed, false },
        { "done, completed, no text", runState ("running"), runState ("done", { { "status", "completed" }, { "changes", changes } }), ChatEvent::Kind::done, {}, ChatErrorKind::none, false },
        { "unknown state", runState ("running"), runState ("thinking"), ChatEvent::Kind::error, "unknown hosted run state", ChatErrorKind::failed, true },
        { "error, unavailable, partial", runState ("running"), runState ("error", { { "reason", "serviceUnavailable" }, { "changed", "partial" }, { "changes", changes } }),
          ChatEvent::Kind::done, "The AI service is unavailable right now. Try again later. These changes were made.", ChatErrorKind::none, false },
        { "error, unavailable, nothing changed", runState ("running"), runState ("error", { { "reason", "serviceUnavailable" }, { "changed", "none" } }),
          ChatEvent::Kind::error, "hosted run ended: serviceUnavailable", ChatErrorKind::serviceUnavailable, false },
        { "error, partial", runState ("running"), runState ("error", { { "changed", "partial" } }), ChatEvent::Kind::done, "It could not finish; these changes were made.", ChatErrorKind::none, false },
        { "error, unknown", runState ("running"), runState ("error", { { "changed", "unknown" } }), ChatEvent::Kind::done, "It stopped while changing the rack; the rack is shown as it is now.", ChatErrorKind::none, false },
        { "cancelled, none", runState ("running"), runState ("cancelled", { { "changed", "none" } }), ChatEvent::Kind::done, "Stopped. Nothing was changed.", ChatErrorKind::none, false },
        { "cancelled, partial", runState ("running"), runState ("cancelled", { { "changed", "partial" } }), ChatEvent::Kind::done, "Stopped after these changes.", ChatErrorKind::none, false },
        { "cancelled, empty", runState ("running"), runState ("cancelled"), ChatEvent::Kind::error, "hosted turn stopped", ChatErrorKind::failed, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every row has its own service and engine, so requests are counted from zero.
        ScriptedService service (pollScript ({ c.poll }, c.start));
        auto engine = makeEngine (service);
        EventLog log;
        ASSERT_TRUE (runTurn (*engine, log));
        const auto& last = *log.last();
        EXPECT_EQ (last.kind, c.kind);
        if (c.kind == ChatEvent::Kind::error)
        {
            EXPECT_EQ (last.text, c.text);
            EXPECT_EQ (last.errorKind, c.errorKind);
        }
        else
        {
            // The separator makes two text events differ from a single longer one. A row without
            // text expects the empty string, which is what no events at all give.
            EXPECT_EQ (log.texts().joinIntoString ("|"), c.text);
            // No reply in the table carries a session id, so a turn that ends with a text must not
            // report one.
            EXPECT_TRUE (last.sessionId.isEmpty() || c.text.isEmpty());
        }
        if (c.cancelSent)
        {
            EXPECT_TRUE (service.waitFor ("/cancel", 5000));
        }
        else
        {
            // Cancellations go out in the background. Waiting until the sender is idle lets a
            // wrong one arrive first; a count taken at once could be zero merely because it was
            // early.
            CancelSender::instance().waitUntilIdle (5000);
            EXPECT_EQ (service.countOf ("/cancel"), 0);
        }
    }
}

TEST (HostedChatEngine, AnOverLongAnswerIsCutAndTheTurnStillEndsDone)
{
    // One character more than is kept. The result is 32000 characters of the text and the ellipsis
    // U+2026, so its length is 32001 again, and the last character is what shows the cut.
    const auto longText = juce::String::repeatedString ("x", 32001);
    ScriptedService service (pollScript ({ runState ("done", { { "text", longText }, { "sessionId", "s-2" } }) }));
    auto engine = makeEngine (service);
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));
    ASSERT_EQ (log.texts().size(), 1);
    EXPECT_EQ (log.texts()[0].length(), 32001);
    EXPECT_TRUE (log.texts()[0].endsWith (juce::String::charToString ((juce::juce_wchar) 0x2026)));
    EXPECT_EQ (log.last()->kind, ChatEvent::Kind::done);
    EXPECT_EQ (log.last()->sessionId, "s-2");
    CancelSender::instance().waitUntilIdle (5000);
    EXPECT_EQ (service.countOf ("/cancel"), 0);
}

// Each row answers every request with the same reply and checks the text and error kind that come
// of it. Where one status has several meanings, the reason in the body decides: 429 with
// "runInProgress" is a run elsewhere, 429 with another reason is a busy service.
TEST (HostedChatEngine, HttpStatusesAndTransportFailuresEndAsTheirErrorKinds)
{
    struct Case
    {
        const char* name;
        ScriptedService::Answer startAnswer;
        juce::String text;
        ChatErrorKind kind;
    };
    // Makes a body such as {"reason": "sessionLost"}.
    const auto reason = [] (const char* r) { return juce::JSON::toString (object ({ { "reason", r } }), true); };
    ScriptedService::Answer hugeAnswer;
    // Well-formed JSON with 614400 characters of padding, so that its size is what makes it fail
    // and not its syntax.
    hugeAnswer.body = "{\"pad\": \"" + juce::String::repeatedString ("p", 600 * 1024) + "\"}";
    ScriptedService::Answer deepAnswer;
    // The brackets are balanced, so the text is valid JSON: 65 arrays inside one object. Only the
    // depth of nesting is wrong with it.
    deepAnswer.body = "{\"a\": " + juce::String::repeatedString ("[", 65) + juce::String::repeatedString ("]", 65) + "}";
    // An array where an object is expected, sent with status 404. The status decides here, so the
    // text is the plain failure and not the one for an unreadable reply.
    ScriptedService::Answer notObject;
    notObject.body = "[1, 2]";
    notObject.status = 404;
    const Case cases[] = {
        { "401", { 401, "{}" }, "hosted service refused the access token", ChatErrorKind::credentialRefused },
        { "403", { 403, "{}" }, "hosted service refused the access token", ChatErrorKind::credentialRefused },
        { "410 session lost", { 410, reason ("sessionLost") }, "hosted session is gone", ChatErrorKind::sessionLost },
        { "429 run in progress", { 429, reason ("runInProgress") }, "hosted run in progress elsewhere", ChatErrorKind::runInProgress },
        { "429", { 429, reason ("slowDown") }, "hosted rate limit", ChatErrorKind::busy },
        { "503 unavailable", { 503, reason ("serviceUnavailable") }, "hosted AI service unavailable", ChatErrorKind::serviceUnavailable },
        { "426", { 426, "{}" }, "hosted service needs a newer plugin", ChatErrorKind::tooOld },
        { "404 on start", { 404, "{}" }, "hosted request failed", ChatErrorKind::failed },
        { "reply too large", hugeAnswer, "hosted request failed", ChatErrorKind::failed },
        { "reply nested too deep", deepAnswer, "hosted request failed: the reply is unreadable", ChatErrorKind::failed },
        { "reply not an object", notObject, "hosted request failed", ChatErrorKind::failed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto answer = c.startAnswer;
        ScriptedService service ([answer] (const ScriptedService::Request&) { return answer; });
        auto limits = fastLimits();
        // Limits how long a row can take whose failure the engine tries again.
        limits.retryBudgetMs = 300;
        auto engine = makeEngine (service, {}, limits);
        EventLog log;
        ASSERT_TRUE (runTurn (*engine, log));
        EXPECT_EQ (log.last()->kind, ChatEvent::Kind::error);
        // The reader's reason follows in brackets, in its own words.
        EXPECT_EQ (log.last()->text.upToFirstOccurrenceOf (" (", false, false), c.text);
        EXPECT_EQ (log.last()->errorKind, c.kind);
    }
}

TEST (HostedChatEngine, NoConnectionIsRetriedWithinTheBudgetThenFails)
{
    // The probe service runs just long enough to learn a port that is free. Its end closes the
    // port, so a connection there finds nobody listening, provided that no other process takes the
    // port meanwhile.
    int freePort = 0;
    {
        ScriptedService probe ([] (const ScriptedService::Request&) { return ScriptedService::Answer {}; });
        freePort = probe.port();
    }
    // Put together by hand, because localConfig needs a service that is still running.
    ChatConfig config;
    config.engine = "hosted";
    config.endpoint = "http://127.0.0.1:" + juce::String (freePort);
    config.accessToken = "t";
    config.allowLocalHttp = true;
    HostedChatEngine engine (config, juce::String::repeatedString ("b", 32), nullptr, nullptr, 1000);
    auto limits = fastLimits();
    // Long enough for at least one more attempt, which the "reconnecting" phase proves, and short
    // enough to end well inside the wait of runTurn.
    limits.retryBudgetMs = 600;
    engine.setLimits (limits);
    EventLog log;
    ASSERT_TRUE (runTurn (engine, log));
    EXPECT_TRUE (log.phases().contains ("reconnecting"));
    EXPECT_EQ (log.last()->text, "hosted request failed");
    EXPECT_EQ (log.last()->errorKind, ChatErrorKind::failed);
}

TEST (HostedChatEngine, AServerErrorIsRetriedAndTheTurnGoesOnWhenTheServiceComesBack)
{
    std::atomic<int> starts { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        // The count rises before it is compared: the first and second start get a 502 and the
        // third gets a run.
        if (r.path == "/v1/runs")
            return ++starts < 3 ? ScriptedService::Answer { 502, "bad gateway" } : ScriptedService::json (runState ("running"));
        return ScriptedService::json (runState ("done", { { "text", "back" } }));
    });
    auto engine = makeEngine (service);
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));
    EXPECT_EQ (starts.load(), 3);
    EXPECT_EQ (log.last()->kind, ChatEvent::Kind::done);
    // Two attempts failed, but the conversation is told once that the engine is reconnecting.
    EXPECT_EQ (log.phases(), juce::StringArray ({ "reconnecting" }));
    const auto requests = service.requests();
    // Entries 0 and 2 are the first and the third start request, as no poll can come before a
    // start has succeeded.
    EXPECT_EQ (requests[0].body["requestId"], requests[2].body["requestId"]) << "a retried start keeps its request id";
}

TEST (HostedChatEngine, AReplyThatBrokeOffIsAskedForAgain)
{
    std::atomic<int> starts { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        if (r.path != "/v1/runs")
            return ScriptedService::json (runState ("done", { { "text", "whole" } }));
        auto answer = ScriptedService::json (runState ("running"));
        // True for the first two starts, false for the third. The count rises for start requests
        // alone, since the other paths have returned above.
        answer.breakOff = ++starts < 3;
        return answer;
    });
    auto engine = makeEngine (service);
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));
    EXPECT_EQ (starts.load(), 3);
    EXPECT_EQ (log.last()->kind, ChatEvent::Kind::done);
    EXPECT_EQ (log.texts(), juce::StringArray ({ "whole" }));
}

// Walks one run through eight commands: one that reads, one that changes, a repeat of it, and five
// that the engine refuses by itself. The handler sees two of them, but the service gets a result
// for all eight.
TEST (HostedChatEngine, ToolCommandsRunOnTheMessageThreadOnceAndTheirResultsReachTheService)
{
    // These arguments and the next ones hold the same members in a different order. Sent under the
    // same command id, they must count as the same command.
    const auto setArgs = object ({ { "slot", 0 }, { "params", object ({ { "Gain", "-3 dB" } }) }, { "expect_revision", 4 } });
    const auto setArgsReordered = object ({ { "expect_revision", 4 }, { "params", object ({ { "Gain", "-3 dB" } }) }, { "slot", 0 } });
    // One poll fetches c1. Each of the eight results posted after it takes the next entry, the
    // last of them the done state, so the nine entries are used in order.
    ScriptedService service (pollScript ({
        runState ("tool", { { "command", object ({ { "id", "c1" }, { "name", "chain_state" }, { "args", object ({}) } }) } }),
        runState ("tool", { { "command", object ({ { "id", "c2" }, { "name", "set_params" }, { "args", setArgs } }) } }),
        runState ("tool", { { "command", object ({ { "id", "c2" }, { "name", "set_params" }, { "args", setArgsReordered } }) } }),
        runState ("tool", { { "command", object ({ { "id", "c3" }, { "name", "set_params" }, { "args", object ({ { "slot", 0 } }) } }) } }),
        runState ("tool", { { "command", object ({ { "id", "c4" }, { "name", "no_such_tool" }, { "args", object ({}) } }) } }),
        runState ("tool", { { "command", object ({ { "id", "c5" }, { "name", "save_rack_preset" }, { "args", object ({ { "name", "x" } }) } }) } }),
        runState ("tool", { { "command", object ({ { "id", "c6" }, { "name", "describe_plugin" }, { "args", object ({ { "plugin_id", "p" }, { "force", "yes" } }) } }) } }),
        runState ("tool", { { "command", object ({ { "id", "c7" }, { "name", "load_plugin" }, { "args", object ({ { "slot", 0 }, { "plugin_id", "p" }, { "force", true }, { "expect_revision", 4 } }) } }) } }),
        runState ("done", { { "text", "Set." } }),
    }));

    std::vector<juce::String> ran;
    // Replies before it returns, and does so twice, to show that a second reply changes nothing.
    auto engine = makeEngine (service, [&] (const juce::String& tool, const juce::var&, HostedChatEngine::Reply reply,
                                            HostedChatEngine::StillWanted stillWanted)
    {
        EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
        EXPECT_TRUE (stillWanted());
        ran.push_back (tool);
        reply (object ({ { "ok", true }, { "result", tool }, { "revision", 5 } }));
        reply (object ({ { "ok", false } })); // only the first reply counts
    });
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));
    EXPECT_EQ (log.last()->kind, ChatEvent::Kind::done);
    // The commands c3 to c7 are missing here because the engine answered them without calling the
    // handler.
    EXPECT_EQ (ran, (std::vector<juce::String> { "chain_state", "set_params" })) << "a repeated command runs once";

    // Collected from the requests in the order in which the service got them, each as the command
    // id and the result in compact JSON.
    juce::StringArray results;
    for (const auto& r : service.requests())
        if (r.path.endsWith ("/result"))
            results.add (r.body["commandId"].toString() + " " + juce::JSON::toString (r.body["result"], true));
    // The repeated c2 gets the stored result again. c3 lacks "expect_revision", which a change
    // needs. c4 names an unknown tool. c5 asks to save a preset. c6 and c7 contain "force", which
    // needs approval whether its value is the string "yes" or true, and even when the revision is
    // given.
    EXPECT_EQ (results, juce::StringArray ({
        R"(c1 {"ok": true, "result": "chain_state", "revision": 5})",
        R"(c2 {"ok": true, "result": "set_params", "revision": 5})",
        R"(c2 {"ok": true, "result": "set_params", "revision": 5})",
        R"(c3 {"ok": false, "error": "revision_required"})",
        R"(c4 {"ok": false, "error": "unsupported_tool"})",
        R"(c5 {"ok": false, "error": "approval_required"})",
        R"(c6 {"ok": false, "error": "approval_required"})",
        R"(c7 {"ok": false, "error": "approval_required"})",
    }));
}

// These commands break the protocol, so they end the whole turn. A command that is merely not
// allowed gets an error result instead, and its run goes on.
TEST (HostedChatEngine, CommandFailuresEndTheTurnAndCancelTheRun)
{
    const auto command = [] (const char* id, const char* name, juce::var args)
    {
        return runState ("tool", { { "command", object ({ { "id", id }, { "name", name }, { "args", args } }) } });
    };
    struct Case
    {
        const char* name;
        std::vector<juce::var> polls;
        juce::String text;
        ChatErrorKind kind;
    };
    // The first id contains a space. The second command has a number for its arguments. In the
    // third row c1 runs once and then returns with other arguments; with the same arguments it
    // would have been answered from its stored result.
    const Case cases[] = {
        { "bad id", { command ("a b", "chain_state", object ({})) }, "invalid hosted command", ChatErrorKind::failed },
        { "args not an object", { command ("c1", "chain_state", juce::var (3)) }, "invalid hosted command", ChatErrorKind::failed },
        { "id reused with other args", { command ("c1", "chain_state", object ({})), command ("c1", "chain_state", object ({ { "x", 1 } })) },
          "hosted command ID was reused", ChatErrorKind::failed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedService service (pollScript (c.polls));
        // Replies at once, so that in the last row the first c1 is finished and its result posted
        // before the second c1 arrives.
        auto engine = makeEngine (service, [] (const juce::String&, const juce::var&, HostedChatEngine::Reply reply,
                                               HostedChatEngine::StillWanted) { reply (object ({ { "ok", true } })); });
        EventLog log;
        ASSERT_TRUE (runTurn (*engine, log));
        EXPECT_EQ (log.last()->text, c.text);
        EXPECT_EQ (log.last()->errorKind, c.kind);
        // In every row the start reply was a valid running run, so there is a run at the service
        // to give up.
        EXPECT_TRUE (service.waitFor ("/cancel", 5000));
    }
}

TEST (HostedChatEngine, TheTwoHundredAndFiftySeventhCommandOfARunIsRefused)
{
    // An in-process transport: the rule is the engine's, not the wire's.
    std::atomic<int> polls { 0 };
    // Answers polls and results alike with a new command whose id is the next number, so no
    // command counts as a repeat and the run would never end by itself. The count is atomic
    // because the transport is not called on the test's thread.
    HostedChatEngine::Transport transport = [&] (const juce::String& path, const juce::var&, std::atomic<bool>&)
    {
        HostedChatEngine::Response response;
        response.status = 200;
        if (path == "/v1/runs" || path.endsWith ("/cancel"))
            response.json = runState ("running");
        else
            response.json = runState ("tool", { { "command", object ({ { "id", "c" + juce::String (polls++) },
                                                                     { "name", "chain_state" }, { "args", object ({}) } }) } });
        return response;
    };
    HostedChatEngine engine (ChatConfig {}, juce::String::repeatedString ("d", 32), nullptr, transport, 1000);
    engine.setLimits (fastLimits());
    int ran = 0;
    engine.setToolHandler ([&] (const juce::String&, const juce::var&, HostedChatEngine::Reply reply,
                                HostedChatEngine::StillWanted) { ++ran; reply (object ({ { "ok", true } })); });
    EventLog log;
    // Waits longer than the turn limit of 20 s, so a run that is too slow ends as a timed-out
    // turn, which the check of the text below then reports.
    ASSERT_TRUE (runTurn (engine, log, "go", 60000));
    // The commands c0 to c255 reach the handler; c256 is the one refused.
    EXPECT_EQ (ran, 256);
    EXPECT_EQ (log.last()->text, "hosted command limit exceeded");
}

TEST (HostedChatEngine, ARackThatNeverAnswersOrNeverFinishesEndsTheTurnWithKeepAlivesMeanwhile)
{
    // The start reply already brings the command, and every later request hears that the run goes
    // on. The service therefore never ends this turn, and the rack limits have to.
    const auto toolThenDone = [] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        if (r.path == "/v1/runs")
            return ScriptedService::json (runState ("tool", { { "command", object ({ { "id", "c1" }, { "name", "chain_state" }, { "args", object ({}) } }) } }));
        return ScriptedService::json (runState ("running"));
    };
    {
        SCOPED_TRACE ("started but never finished");
        ScriptedService service (toolThenDone);
        auto limits = fastLimits();
        // With a keep-alive every 150 ms there is room for about four polls in the 700 ms; the
        // check below asks for two, which leaves slack for a slow machine.
        limits.rackAnswerMs = 100;
        limits.rackFinishMs = 700;
        limits.keepAliveMs = 150;
        // Holds the reply beyond the end of the turn. It is declared before the engine, so the
        // handler's reference to it stays valid until the engine is gone.
        HostedChatEngine::Reply kept;
        auto engine = makeEngine (service, [&] (const juce::String&, const juce::var&, HostedChatEngine::Reply reply,
                                                HostedChatEngine::StillWanted) { kept = reply; }, limits);
        EventLog log;
        ASSERT_TRUE (runTurn (*engine, log));
        EXPECT_EQ (log.last()->text, "local rack command did not finish");
        EXPECT_EQ (log.last()->errorKind, ChatErrorKind::rackUnfinished);
        EXPECT_GE (service.countOf ("/poll"), 2) << "keep-alive polls while the command ran";
        EXPECT_TRUE (service.waitFor ("/cancel", 5000));
        kept (object ({ { "ok", true } })); // a late reply lands in a finished run and is dropped
    }
    {
        SCOPED_TRACE ("the service ends the run during the command");
        // The handler here never replies, so the engine can learn of the run's end only through a
        // keep-alive poll, sent after 100 ms and thus long before the rack limits of 2 s.
        ScriptedService service ([] (const ScriptedService::Request& r) -> ScriptedService::Answer
        {
            if (r.path == "/v1/runs")
                return ScriptedService::json (runState ("tool", { { "command", object ({ { "id", "c1" }, { "name", "chain_state" }, { "args", object ({}) } }) } }));
            return ScriptedService::json (runState ("cancelled"));
        });
        auto limits = fastLimits();
        limits.keepAliveMs = 100;
        auto engine = makeEngine (service, [] (const juce::String&, const juce::var&, HostedChatEngine::Reply,
                                               HostedChatEngine::StillWanted) {}, limits);
        EventLog log;
        ASSERT_TRUE (runTurn (*engine, log));
        EXPECT_EQ (log.last()->text, "hosted run ended during a rack command");
        // The command had already gone to the rack, so the end has the same error kind as a
        // command that never finished.
        EXPECT_EQ (log.last()->errorKind, ChatErrorKind::rackUnfinished);
    }
}

// Stops a turn in each of its three waits: between polls, during a tool command, and inside a
// request that gets no answer.
TEST (HostedChatEngine, CancelEndsTheTurnAtOnceWhereverItWaitsAndReachesTheService)
{
    enum class Where { poll, command, hangingRequest };
    for (const auto where : { Where::poll, Where::command, Where::hangingRequest })
    {
        SCOPED_TRACE ((int) where);
        std::atomic<bool> commandSeen { false };
        ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
        {
            if (r.path == "/v1/runs")
                return ScriptedService::json (runState ("running"));
            // Tested before the branches below, so that the cancellation is answered even where
            // every other request of the run hangs.
            if (r.path.endsWith ("/cancel"))
                return ScriptedService::json (object ({}));
            if (where == Where::command)
                return ScriptedService::json (runState ("tool", { { "command", object ({ { "id", "c1" }, { "name", "chain_state" }, { "args", object ({}) } }) } }));
            if (where == Where::hangingRequest)
            {
                ScriptedService::Answer hang;
                hang.hang = true;
                return hang;
            }
            return ScriptedService::json (runState ("running"));
        });
        // Stays empty unless a command was handed out, which is why it is tested before it is
        // called further down.
        HostedChatEngine::StillWanted wanted;
        auto limits = fastLimits();
        limits.pollMs = 50;
        auto engine = makeEngine (service, [&] (const juce::String&, const juce::var&, HostedChatEngine::Reply,
                                                HostedChatEngine::StillWanted stillWanted)
        {
            wanted = stillWanted;
            commandSeen = true;
        }, limits);
        EventLog log;
        engine->send ("go", "", log.callback());
        // A poll shows that the engine has the run id, so from here on a stop has a run to cancel
        // at the service.
        ASSERT_TRUE (service.waitFor ("/poll", 5000));
        if (where == Where::command)
        {
            // The poll's arrival does not mean that the handler has run: the command comes with
            // the answer and is then handled as a message on this thread.
            ASSERT_TRUE (test::pumpUntil ([&] { return commandSeen.load(); }, 5000));
        }
        // Gives the turn time to settle in the wait that this round is about.
        test::pumpMessages (100);
        engine->cancel();
        if (wanted)
        {
            EXPECT_FALSE (wanted()) << "the tool handler learns that its caller has gone";
        }
        EXPECT_TRUE (service.waitFor ("/cancel", 5000));
        // The cancellation has to be the newest request, so the stopped turn has not gone on
        // polling behind it.
        const auto cancel = service.requests().back();
        EXPECT_EQ (cancel.path, "/v1/runs/run-1/cancel");
        test::pumpMessages (100);
        EXPECT_FALSE (log.ended()) << "nothing of a cancelled turn is delivered";
        engine.reset(); // joins the turn thread
    }
}

TEST (HostedChatEngine, ASecondSendCancelsTheFirstTurnAndOnlyTheSecondIsDelivered)
{
    std::atomic<int> starts { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        // Each start gets its own run id, which runState cannot give, so the polls and
        // cancellations of the two turns can be told apart.
        if (r.path == "/v1/runs")
            return ScriptedService::json (object ({ { "runId", "run-" + juce::String (++starts) }, { "state", "running" } }));
        if (r.path.endsWith ("/cancel"))
            return ScriptedService::json (object ({}));
        // Cuts the id out of the path: "/v1/runs/run-2/poll" gives "run-2".
        const auto id = r.path.fromFirstOccurrenceOf ("/v1/runs/", false, false).upToFirstOccurrenceOf ("/", false, false);
        // The first run never ends by itself and keeps offering a note, so anything of it that
        // leaked into the second turn would show as "old".
        if (id == "run-1")
            return ScriptedService::json (object ({ { "runId", id }, { "state", "running" }, { "notes", juce::Array<juce::var> { "old" } } }));
        return ScriptedService::json (object ({ { "runId", id }, { "state", "done" }, { "text", "new" } }));
    });
    auto engine = makeEngine (service);
    EventLog first, second;
    engine->send ("one", "", first.callback());
    ASSERT_TRUE (service.waitFor ("/poll", 5000));
    engine->send ("two", "", second.callback());
    ASSERT_TRUE (test::pumpUntil ([&] { return second.ended(); }, 10000));
    test::pumpMessages (100);
    // The first log may hold a note from before the second send, so the check is only that it
    // never saw an end.
    EXPECT_FALSE (first.ended());
    EXPECT_EQ (second.texts(), juce::StringArray ({ "new" }));
    EXPECT_TRUE (service.waitFor ("run-1/cancel", 5000));
}

TEST (HostedChatEngine, ReconfigureKeepsTheEndpointAndTheNextTurnSendsTheNewToken)
{
    ScriptedService service (pollScript ({ runState ("done", { { "text", "ok" } }) }));
    // Built without makeEngine because the last argument matters here: 0 is raised to a rack
    // answer limit of 1 ms. The short test limits replace it before the turn.
    auto engine = std::make_unique<HostedChatEngine> (localConfig (service), juce::String::repeatedString ("c", 32),
                                                      nullptr, nullptr, 0);
    EXPECT_EQ (engine->limits().rackAnswerMs, 1);
    engine->setLimits (fastLimits());

    // Another endpoint and a configuration with an error are both turned down. A new token for the
    // same endpoint is taken, and the next request already carries it.
    auto moved = localConfig (service);
    moved.endpoint = "https://elsewhere.example";
    EXPECT_FALSE (engine->reconfigure (moved));
    auto broken = localConfig (service);
    broken.lastError = "unreadable";
    EXPECT_FALSE (engine->reconfigure (broken));
    auto renewed = localConfig (service);
    renewed.accessToken = "renewed-token";
    EXPECT_TRUE (engine->reconfigure (renewed));

    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));
    EXPECT_EQ (service.requests().front().headers["authorization"], "Bearer renewed-token");
}

// The handler never replies, and the rack and keep-alive limits are set to 60 s, so the turn limit
// of 400 ms is the only one that can end this turn.
TEST (HostedChatEngine, TheTurnLimitCutsALongToolCommand)
{
    ScriptedService service ([] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        if (r.path == "/v1/runs")
            return ScriptedService::json (runState ("tool", { { "command", object ({ { "id", "c1" }, { "name", "chain_state" }, { "args", object ({}) } }) } }));
        return ScriptedService::json (runState ("running"));
    });
    auto limits = fastLimits();
    limits.turnMs = 400;
    limits.rackAnswerMs = 60000;
    limits.rackFinishMs = 60000;
    limits.keepAliveMs = 60000;
    auto engine = makeEngine (service, [] (const juce::String&, const juce::var&, HostedChatEngine::Reply,
                                           HostedChatEngine::StillWanted) {}, limits);
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));
    EXPECT_EQ (log.last()->text, "hosted turn timed out");
    EXPECT_TRUE (service.waitFor ("/cancel", 5000));
}

namespace
{
/** A running run-state whose notes are "n<first>" to "n<end - 1>". */
juce::var withNotes (int end)
{
    // The list always starts at "n0", as the service repeats all notes so far: withNotes (100)
    // contains the 30 notes of withNotes (30).
    juce::Array<juce::var> notes;
    for (int i = 0; i < end; ++i)
        notes.add ("n" + juce::String (i));
    return runState ("running", { { "notes", notes } });
}

// The end is not included: noteNames (30, 50) gives the 20 names "n30" to "n49".
juce::StringArray noteNames (int first, int end)
{
    juce::StringArray names;
    for (int i = first; i < end; ++i)
        names.add ("n" + juce::String (i));
    return names;
}
} // namespace

TEST (HostedChatEngine, EachReplyAndEachRunShowOnlySoManyNotes)
{
    // 30 notes, then 70 more, then 50 more: 20 of each reply at most, 50 of the run.
    ScriptedService service (pollScript ({ withNotes (30), withNotes (100), withNotes (150),
                                           runState ("done", { { "text", "Done talking." } }) }));
    auto engine = makeEngine (service);
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));

    // The expected lists below are worked out for exactly these two values; if one changes, the
    // build stops here until the lists are adapted.
    static_assert (ServiceReply::maxNotesPerReply == 20 && ServiceReply::maxNotesPerRun == 50);
    // The first reply shows 20 of its 30 notes. The second has 70 new ones, n30 to n99, and shows
    // n30 to n49, which makes 40 for the run. The third may show only 10 more, n100 to n109. Notes
    // passed over, such as n20, do not come later, and the answer is not counted as a note.
    auto expected = noteNames (0, 20);
    expected.addArray (noteNames (30, 50));
    expected.addArray (noteNames (100, 110));
    expected.add ("Done talking.");
    EXPECT_EQ (log.texts(), expected);
    EXPECT_EQ (log.last()->kind, ChatEvent::Kind::done);
}

TEST (HostedChatEngine, OnlyJsonStringsInTheReplysTextFieldsBecomeText)
{
    // One value of each JSON type that is not a string: object, array, number, boolean and null.
    const auto nonText = juce::Array<juce::var> { object ({ { "a", 1 } }), juce::Array<juce::var> { 1 }, 5, true, juce::var() };
    // A copy, to which one real string is added; that string must be the only note to come
    // through.
    auto notes = nonText;
    notes.add ("a note");
    // The wrong types sit in every text field, from the phase in the start reply to the session id
    // and verification at the end. The status "completed" is a true string, and it lets the turn
    // end as done although it has no usable text.
    ScriptedService service (pollScript ({
        runState ("running", { { "phase", object ({ { "a", 1 } }) }, { "notes", notes } }),
        runState ("running", { { "phase", juce::Array<juce::var> { "x" } } }),
        runState ("done", { { "text", object ({ { "a", 1 } }) }, { "status", "completed" }, { "sessionId", object ({ { "s", 1 } }) },
                            { "verification", juce::Array<juce::var> { "verified" } } }),
    }, runState ("running", { { "phase", 42 } })));
    auto engine = makeEngine (service);
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));

    EXPECT_EQ (log.phases(), juce::StringArray());
    EXPECT_EQ (log.texts(), juce::StringArray ({ "a note" }));
    const auto& done = *log.last();
    EXPECT_EQ (done.kind, ChatEvent::Kind::done);
    EXPECT_EQ (done.sessionId, "");
    EXPECT_EQ (done.verification, "");
}

TEST (HostedChatEngine, ACommandWithAnIntegerBeyondSixtyFourBitsIsNeverRun)
{
    // The framework's parser wraps such numbers: slot 2^64 + 1 would run on slot 1, and a
    // revision of 2^64 + 4 would pass as 4.
    const char* const commands[] = {
        R"({"slot": 18446744073709551617, "params": {"Gain": "-3 dB"}, "expect_revision": 4})",
        R"({"slot": -18446744073709551615, "params": {"Gain": "-3 dB"}, "expect_revision": 4})",
        R"({"slot": 0, "params": {"Gain": "-3 dB"}, "expect_revision": 18446744073709551620})",
    };
    // In 64 bits, 18446744073709551617 wraps to 1, -18446744073709551615 wraps to 1 as well, and
    // 18446744073709551620 wraps to 4. Each value would therefore look like a valid slot or
    // revision.
    for (const auto* args : commands)
    {
        SCOPED_TRACE (args);
        // Joined as plain text, because a var holds integers of at most 64 bits and could not
        // carry these numbers to the service.
        const juce::String reply = R"({"runId": "run-1", "state": "tool", "command": {"id": "c1", "name": "set_params", "args": )"
                                   + juce::String (args) + "}}";
        ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
        {
            if (r.path == "/v1/runs")
                return ScriptedService::json (runState ("running"));
            if (r.path.endsWith ("/cancel"))
                return ScriptedService::json (object ({ { "ok", true } }));
            return { 200, reply };
        });
        int ran = 0;
        auto engine = makeEngine (service, [&] (const juce::String&, const juce::var&, HostedChatEngine::Reply done,
                                                HostedChatEngine::StillWanted)
        {
            ++ran;
            done (object ({ { "ok", true } }));
        });
        EventLog log;
        ASSERT_TRUE (runTurn (*engine, log));
        EXPECT_EQ (log.last()->kind, ChatEvent::Kind::error);
        EXPECT_EQ (ran, 0);
        // The command was not even answered with an error: the turn ended before there was a
        // result to send.
        EXPECT_EQ (service.countOf ("/result"), 0);
    }
}

TEST (HostedChatEngine, EscapesOfNoCharacterAndBrokenBytesInARunReadAsReplacementsAndLeaveAsStrictJson)
{
    const std::string r = "\xef\xbf\xbd"; // U+FFFD
    // Passes the length along with the bytes, so the end does not depend on a terminating zero.
    const auto utf8 = [] (const std::string& bytes) { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); };
    // U+0000 made the framework's parser refuse the whole reply, which was retried until the turn failed.
    const auto toolReply = utf8 (R"({"runId": "run-1", "state": "tool", "notes": ["n\u0000te", "\udc00", "\ud83c\udfb8"],)"
                                 R"( "command": {"id": "c1", "name": "chain_state", "args": {"zero": "a\u0000b", "lone": "\ud800",)"
                                 R"( "pair": "\ud83c\udfb8", "raw": ")" "\xed\xa0\x80" R"(", "overlong": ")" "\xe0\x80\xaf" R"("}}})");
    const auto doneReply = utf8 (R"({"runId": "run-1", "state": "done", "text": "done \ud800)" "\xf4\x90\x80\x80" R"(", "status": "completed"})");
    std::atomic<int> polls { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& request) -> ScriptedService::Answer
    {
        if (request.path == "/v1/runs")
            return ScriptedService::json (runState ("running"));
        if (request.path.endsWith ("/result"))
            return { 200, doneReply };
        // The first poll brings the command, and the result posted for it brings the end. The
        // count rises for polls only, as the path is tested first.
        if (request.path.endsWith ("/poll") && polls++ == 0)
            return { 200, toolReply };
        return ScriptedService::json (runState ("running"));
    });
    juce::var given;
    auto engine = makeEngine (service, [&] (const juce::String&, const juce::var& args, HostedChatEngine::Reply reply,
                                            HostedChatEngine::StillWanted)
    {
        given = args;
        // Sends the arguments back as the result, so the same texts can be checked on their way
        // out.
        reply (object ({ { "ok", true }, { "result", args } }));
    });
    EventLog log;
    ASSERT_TRUE (runTurn (*engine, log));
    ASSERT_EQ (log.last()->kind, ChatEvent::Kind::done);

    const auto text = [&] (const std::string& bytes) { return utf8 (bytes); };
    juce::StringArray expected;
    for (const auto& bytes : { "n" + r + "te", r, std::string ("\xf0\x9f\x8e\xb8"), "done " + r + r + r + r + r })
        expected.add (text (bytes));
    EXPECT_EQ (log.texts(), expected);
    EXPECT_EQ (given["zero"].toString(), text ("a" + r + "b"));
    EXPECT_EQ (given["lone"].toString(), text (r));
    EXPECT_EQ (given["pair"].toString(), text ("\xf0\x9f\x8e\xb8"));
    EXPECT_EQ (given["raw"].toString(), text (r + r + r));
    EXPECT_EQ (given["overlong"].toString(), text (r + r + r));

    // The result goes back as JSON that a strict parser takes, the texts as they were read.
    juce::String sent;
    for (const auto& request : service.requests())
        if (request.path.endsWith ("/result"))
            sent = request.bodyText;
    nlohmann::json body;
    // This parser throws on malformed UTF-8 and on control characters left unescaped in a string,
    // so getting past it shows that the body is strict JSON.
    ASSERT_NO_THROW (body = nlohmann::json::parse (sent.toStdString())) << sent;
    // The outer "result" is the member of the request and the inner one that of the handler's
    // reply.
    EXPECT_EQ (body["result"]["result"]["zero"].get<std::string>(), "a" + r + "b");
    EXPECT_EQ (body["result"]["result"]["pair"].get<std::string>(), "\xf0\x9f\x8e\xb8");
    EXPECT_EQ (body["result"]["result"]["raw"].get<std::string>(), r + r + r);
}

TEST (HostedChatEngine, ACancelRightAfterACompleteStartReplyStillCancelsTheRunAtTheService)
{
    ScriptedService service (pollScript ({ runState ("running") }));
    // The real transport, wrapped below so that the test can hold the turn between the arrival of
    // the start reply and the moment the engine sees it.
    const auto http = httpRequest (localConfig (service), 15000);
    // The transport has to exist before the engine that it stops, so it reaches the engine through
    // this pointer, which is set before the first send.
    HostedChatEngine* engine = nullptr;
    std::atomic<bool> stopped { false };
    HostedChatEngine::Transport transport = [&] (const juce::String& path, const juce::var& body, std::atomic<bool>& cancel)
    {
        auto response = http (path, body, cancel);
        if (path == "/v1/runs")
        {
            // The user stops the turn just as the whole start reply is in.
            juce::MessageManager::callAsync ([&engine, &stopped] { engine->cancel(); stopped = true; });
            // Holds back the reply until the message thread has run the cancel. The loop gives up
            // after about 5 s, so a cancel that never runs cannot block the test for good.
            for (int waited = 0; ! stopped.load() && waited < 5000; ++waited)
                juce::Thread::sleep (1);
        }
        return response;
    };
    // Declared after everything the transport refers to, so it is destroyed first, and its turn
    // thread has ended before those go.
    HostedChatEngine turnEngine (localConfig (service), juce::String::repeatedString ("e", 32), nullptr, transport, 1000);
    engine = &turnEngine;
    turnEngine.setLimits (fastLimits());
    EventLog log;
    turnEngine.send ("go", "", log.callback());

    // Pumps rather than just waiting, because the queued cancel runs on this thread.
    EXPECT_TRUE (test::pumpUntil ([&] { return service.countOf ("/cancel") > 0; }, 5000));
    EXPECT_TRUE (CancelSender::instance().waitUntilIdle (5000));
    EXPECT_EQ (service.requests().back().path, "/v1/runs/run-1/cancel");
    // The turn stopped between its start reply and the first poll.
    EXPECT_EQ (service.countOf ("/poll"), 0);
    EXPECT_FALSE (log.ended()) << "nothing of a cancelled turn is delivered";
}

TEST (HostedChatEngine, AReplyThatCanNeverBeReadFailsTheTurnAtOnceWithItsReasonInTheChatLog)
{
    // Balanced brackets again, but so deep that a reader calling itself once per level could run
    // out of stack.
    const auto deep = std::string (100000, '[') + std::string (100000, ']');
    // The zero byte is appended to a std::string as a character and so counts towards its length,
    // where a C string would end at it.
    const std::pair<const char*, std::string> replies[] = {
        { "nested 100,000 deep", R"({"runId": "run-1", "state": "running", "a": )" + deep + "}" },
        { "an array at the top", R"([{"runId": "run-1", "state": "running"}])" },
        { "a zero byte", std::string (R"({"runId": "run-1", "state": "running"})") + '\0' + " " },
    };
    // Each reply is tried as the answer to the start and as the answer to a poll, which makes six
    // turns.
    for (const auto& [name, bytes] : replies)
        for (const bool onPoll : { false, true })
        {
            SCOPED_TRACE (juce::String (name) + (onPoll ? " on a poll" : " on the start"));
            // The bytes are captured under a name of their own because C++17 does not let a lambda
            // capture a structured binding directly.
            ScriptedService service ([bytes = bytes, onPoll] (const ScriptedService::Request& r) -> ScriptedService::Answer
            {
                if (r.path.endsWith ("/cancel"))
                    return ScriptedService::json (object ({}));
                if (r.path == "/v1/runs" && onPoll)
                    return ScriptedService::json (runState ("running"));
                ScriptedService::Answer unreadable;
                unreadable.bytes = bytes;
                return unreadable;
            });
            // A log folder for each turn, so the text read back below comes from this turn alone.
            // Folder and variable are declared before the session and so outlast it.
            test::TemporaryFolder logs;
            const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", logs.get().getFullPathName());
            auto limits = fastLimits();
            // Longer than the 10 s wait below on purpose: a reply that was asked for again would
            // keep the session busy until the wait fails.
            limits.retryBudgetMs = 20000;
            ActivityLog activity;
            ChatSession chat (makeEngine (service, {}, limits), &activity, [] {});
            ASSERT_TRUE ((bool) chat.send ("make it louder")["ok"]);

            // Well within the retry budget: a reply that is retried would still be going.
            ASSERT_TRUE (test::pumpUntil ([&] { return ! chat.isBusy(); }, 10000));
            const auto path = onPoll ? juce::String ("/poll") : juce::String ("/v1/runs");
            EXPECT_EQ (service.countOf (path), 1) << "asked once, never again";
            const auto messages = chat.state()["messages"];
            EXPECT_EQ (messages[messages.size() - 1]["text"].toString(),
                       "Halvardin could not answer this time. Try again, and if it keeps happening, check your internet connection.");

            const auto log = chatLogPath().loadFileAsString();
            const juce::String prefix = "the engine failed: hosted request failed: the reply is unreadable (";
            // Takes what stands between the prefix and the closing bracket at the end of the line.
            // The wording is left open; it just must not be blank.
            const auto reason = log.fromFirstOccurrenceOf (prefix, false, false).upToFirstOccurrenceOf (")\n", false, false);
            EXPECT_TRUE (log.contains (prefix) && reason.trim().isNotEmpty()) << log;
            // On the start no run id was ever read, so only the turn that failed on a poll has a
            // run to cancel.
            if (onPoll)
            {
                EXPECT_TRUE (service.waitFor ("/v1/runs/run-1/cancel", 5000)) << "the run is given up";
            }
        }
    CancelSender::instance().waitUntilIdle (5000);
}

TEST (HostedChatEngine, AStopWhileTheStartRequestIsOnItsWayCancelsTheRunItsReplyBrings)
{
    std::atomic<int> starts { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        if (r.path.endsWith ("/cancel"))
            return ScriptedService::json (object ({}));
        auto answer = ScriptedService::json (runState ("running"));
        if (r.path == "/v1/runs")
        {
            // The first start reply comes late, the second never.
            answer.delayMs = 400;
            // The count becomes 1 at the first start, which is answered after 400 ms, and 2 at the
            // second, which hangs.
            answer.hang = ++starts > 1;
        }
        return answer;
    });
    auto engine = makeEngine (service);
    EventLog log;
    engine->send ("go", "", log.callback());
    // The request has arrived and its answer is still held back, so the stop falls while the
    // engine knows no run id yet.
    ASSERT_TRUE (service.waitFor ("/v1/runs", 5000));
    engine->cancel();

    // The cancellation can go out only once the late reply has named the run, so the stopped turn
    // must still read that reply.
    EXPECT_TRUE (test::pumpUntil ([&] { return service.countOf ("/cancel") > 0; }, 5000));
    EXPECT_EQ (service.requests().back().path, "/v1/runs/run-1/cancel");
    EXPECT_EQ (service.countOf ("/poll"), 0);
    test::pumpMessages (50);
    EXPECT_FALSE (log.ended()) << "nothing of a stopped turn is delivered";

    // The engine's end does not wait for a start reply.
    engine->send ("again", "", log.callback());
    // The 2 asks for the second start request, as the first one already matches this path.
    ASSERT_TRUE (service.waitFor ("/v1/runs", 5000, 2));
    const auto closing = std::chrono::steady_clock::now();
    // Ending the engine joins its turn thread, which sits in the hanging request, so a quick
    // return shows that the request was broken off.
    engine.reset();
    const auto closeMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - closing).count();
    EXPECT_LT (closeMs, 5000.0) << "ends the start request rather than waiting out its time-out";
    CancelSender::instance().waitUntilIdle (5000);
}
