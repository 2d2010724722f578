// A whole chat turn of a real rack at a scripted AI service: the rack gets its hub id, builds the
// hosted engine from chat.json, and the service's tool commands change the hosted plug-in; a
// service that floods the turn or hangs never holds the rack's message thread.
#include "chat/ServiceReply.h"
#include "chat/ServiceResponse.h"
#include "plugin/RackProcessor.h"
#include "platform/JsonText.h"
#include "support/HostedPlugins.h"
#include "support/MessageThreadProbe.h"
#include "support/ScratchSpace.h"
#include "support/ScriptedService.h"

#include "FixturePaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using namespace morlex;
using morlex::test::ScriptedService;

namespace
{
juce::var parse (const juce::String& json) { return juce::JSON::parse (json); }

/** What a rack of this process needs to talk to the scripted service: its own data folder and
    a chat.json that names the service. The rack is made by the test. */
struct ServiceRackScene
{
    // The members below are initialised before this body runs, so the folder, the config path and
    // the environment are all in place when chat.json is written. Construct the scene after the
    // service, whose endpoint it needs, and before the rack.
    explicit ServiceRackScene (const ScriptedService& service)
    {
        config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + service.endpoint()
                                + R"(", "access_token": "rack-token", "allow_local_http": true})");
    }

    // Declared first because the config path and the environment guards are built from it. Members
    // are destroyed in reverse order, so the folder goes last.
    test::TemporaryFolder data;
    juce::File config = data.get().getChildFile ("chat.json");
    test::ScopedEnvironment dataDir { "MORLEX_DATA_DIR", data.get().getFullPathName() };
    test::ScopedEnvironment chatConfig { "MORLEX_CHAT_CONFIG", config.getFullPathName() };
    test::ScopedEnvironment hubDir { "MORLEX_HUB_DIR", data.get().getChildFile ("hubs").getFullPathName() };
    test::ScopedEnvironment hubFile { "MORLEX_HUB_FILE", std::nullopt };
    test::ScopedEnvironment logDir { "MORLEX_CHAT_LOG_DIR", std::nullopt };
    test::ScopedEnvironment hubOn { "MORLEX_NO_HUB", std::nullopt };
    test::ScopedEnvironment safeMode { "MORLEX_SAFE_MODE", std::nullopt };
};

// Takes its start from the steady clock, so a change of the system's wall clock during a test
// cannot distort the figure.
double millisecondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

/** The service's side of the turn: read the rack, set its gain with the revision it was given, answer. */
ScriptedService::Answer playTurn (const ScriptedService::Request& request, std::atomic<int>& step)
{
    // Builds a 200 reply for the run. The text in more is spliced in as raw JSON members, so it
    // must hold at least one: "state": "cancelled" gives {"runId": "run-7", "state": "cancelled"}.
    const auto state = [] (const juce::String& more)
    {
        return ScriptedService::Answer { 200, R"({"runId": "run-7", )" + more + "}" };
    };
    if (request.path == "/v1/runs")
        return state (R"("state": "running", "phase": "reading_rack")");
    if (request.path.endsWith ("/cancel"))
        return state (R"("state": "cancelled")");
    // Only the first poll hands out chain_state. It moves step from 0 to 1, and a later poll falls
    // through to the plain running reply at the end, so the command is not issued twice.
    if (request.path.endsWith ("/poll") && step.load() == 0)
    {
        step = 1;
        return state (R"("state": "tool", "command": {"id": "c1", "name": "chain_state", "args": {}})");
    }
    // The posted result is matched by the id of the command it answers, which ties each reply to
    // its command however many polls come in between.
    if (request.path.endsWith ("/result") && request.body["commandId"] == "c1")
    {
        // The outer result is the envelope the rack posts for a command, the inner one is what the
        // tool returned. The revision goes into the next command without quotes; were it missing,
        // the text would end in "expect_revision": }} and no longer be valid JSON.
        const auto revision = request.body["result"]["result"]["revision"].toString();
        return state (R"("state": "tool", "phase": "applying", "command": {"id": "c2", "name": "set_params", "args": {"slot": 0, "params": {"Gain": "-6 dB"}, "expect_revision": )"
                      + revision + "}}");
    }
    // The run ends here whether or not set_params succeeded. The test therefore looks at the
    // posted result and at the plug-in itself instead of relying on this closing text.
    if (request.path.endsWith ("/result") && request.body["commandId"] == "c2")
        return state (R"("state": "done", "text": "Quieter by 6 dB.", "sessionId": "sess-1", "status": "completed",
                         "changes": [{"kind": "param", "slot": 0, "plugin": "FxGain", "param": "Gain", "from": "0.0 dB", "to": "-6.0 dB"}])");
    return state (R"("state": "running")");
}
} // namespace

TEST (HostedChatRack, ATurnReadsTheRackSetsAParameterWithItsRevisionAndTheAnswerReachesTheConversation)
{
    // Declared before the service because the script holds a reference to it, so it has to outlive
    // the service.
    std::atomic<int> step { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) { return playTurn (r, step); });

    test::TemporaryFolder data;
    const auto config = data.get().getChildFile ("chat.json");
    // The file has to exist before the rack is constructed, and the endpoint is known only once
    // the scripted service is there.
    config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + service.endpoint()
                            + R"(", "access_token": "rack-token", "allow_local_http": true})");
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
    const test::ScopedEnvironment chatConfig ("MORLEX_CHAT_CONFIG", config.getFullPathName());
    const test::ScopedEnvironment hubDir ("MORLEX_HUB_DIR", data.get().getChildFile ("hubs").getFullPathName());
    const test::ScopedEnvironment hubOn ("MORLEX_NO_HUB", std::nullopt);
    const test::ScopedEnvironment safeMode ("MORLEX_SAFE_MODE", std::nullopt);

    // Constructed last, so that it is also the first to go: the environment guards, the data
    // folder and the service are still there while it shuts down.
    RackProcessor rack;
    ASSERT_EQ (rack.getHubId().length(), 32) << "the rack registered with the hub";
    ASSERT_NE (rack.getChat(), nullptr);
    ASSERT_TRUE ((bool) rack.getChat()->state()["available"]) << toJsonText (rack.getChat()->state());

    auto description = test::describePlugin (fixtures::kFxGain);
    ASSERT_TRUE (description.has_value());
    auto instance = test::createPlugin (fixtures::kFxGain);
    ASSERT_NE (instance, nullptr);
    // Slot 0 matters: both the scripted set_params command and the get_params call below address
    // the plug-in by that index.
    ASSERT_TRUE (rack.getChain().insertSlot (rack.getChain().makeSlot (std::move (instance), *description), 0));
    rack.prepareToPlay (48000.0, 512);

    const auto sent = rack.getChat()->send ("make it quieter");
    ASSERT_TRUE ((bool) sent["ok"]) << toJsonText (sent);
    // Waits by running the message loop instead of blocking this thread, so work that the turn
    // posts to the message thread can go on. A false result means the turn was still busy when the
    // limit ran out.
    const bool ended = test::pumpUntil ([&] { return ! rack.getChat()->isBusy(); }, 20000);
    ASSERT_TRUE (ended) << toJsonText (rack.getChat()->state());

    // Reads the gain back through the rack's own tools, independent of what the service claimed in
    // its answer. Searching for "-6" leaves the number of decimals open: "-6.0 dB" matches as
    // well.
    const auto params = rack.getTools().call ("get_params", parse (R"({"slot": 0, "names": ["Gain"]})"));
    EXPECT_TRUE (toJsonText (params).contains ("-6")) << toJsonText (params);

    // Stays empty if the rack never posted a result for c2, which makes both expectations on it
    // fail.
    juce::String setResult;
    for (const auto& r : service.requests())
        if (r.path.endsWith ("/result") && r.body["commandId"] == "c2")
            setResult = toJsonText (r.body["result"]);
    EXPECT_TRUE (setResult.contains (R"("ok": true)")) << setResult;
    EXPECT_TRUE (setResult.contains (R"("applied": ["Gain"])")) << setResult;
    // The script matches header names in lower case. The first request recorded must already carry
    // both the bearer token and the hub id the rack got when it was constructed.
    EXPECT_EQ (service.requests().front().headers["authorization"], "Bearer rack-token");
    EXPECT_EQ (service.requests().front().body["instanceId"].toString(), rack.getHubId());

    const auto chat = rack.getChat()->state();
    const auto* messages = chat["messages"].getArray();
    ASSERT_NE (messages, nullptr);
    // The conversation also holds the user's message, so the service's answer is looked for at the
    // end of the list.
    const auto& answer = messages->getReference (messages->size() - 1);
    EXPECT_EQ (answer["text"].toString(), "Quieter by 6 dB.") << toJsonText (chat);
    EXPECT_EQ (answer["changes"].size(), 1);

    juce::StringArray activity;
    const auto entries = rack.activityJson();
    for (const auto& entry : *entries.getArray())
        activity.add (entry["source"].toString() + ": " + entry["label"].toString());
    // Only the first entry is tested, since the joined text starts with it; the whole list is
    // printed if the test fails.
    EXPECT_TRUE (activity.joinIntoString ("\n").startsWith ("ai: ")) << activity.joinIntoString ("\n");
}

TEST (HostedChatRack, TheAccessTokenIsInNoLogNoStateAndNoAnswerWhateverTheServiceDoes)
{
    // A distinctive text, so that finding it in a log, a state or a file can only mean that the
    // token itself got there.
    const juce::String token = "tok-Hosted-91c2e4b7d0";
    // Selects how the service behaves. The loop below sets it before each send, and the script
    // reads it on each request.
    std::atomic<int> turn { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        // Answered ahead of the switch, so that a cancellation gets its reply in each turn, also
        // in the one whose polls hang.
        if (r.path.endsWith ("/cancel"))
            return { 200, "{}" };
        switch (turn.load())
        {
            case 0: return { 401, R"({"reason": "bad token"})" };
            case 1: return { 429, R"({"reason": "runInProgress"})" };
            case 2: return { 503, R"({"reason": "serviceUnavailable"})" };
            // The service itself echoes the token inside a reply that is not JSON. Anything the
            // rack reports or logs about unreadable text must therefore leave the token out.
            case 3: return { 200, "not json " + token };
            // The slash in the run id would add a path segment if the id were put into a request
            // path as it stands.
            case 4: return { 200, R"({"runId": "r/1", "state": "running"})" };
            default:
            {
                // The last turn starts normally and then hangs on the poll, which leaves a request
                // in flight for stop to end.
                if (r.path == "/v1/runs")
                    return { 200, R"({"runId": "r-9", "state": "running"})" };
                ScriptedService::Answer hang;
                hang.hang = true;
                return hang;
            }
        }
    });

    // A proxy on loopback that the environment names for every scheme: plain HTTP through it
    // would hand it the token in clear text.
    ScriptedService proxy ([] (const ScriptedService::Request&) { return ScriptedService::Answer { 200, "{}" }; });
    const test::ScopedEnvironment httpProxy ("http_proxy", proxy.endpoint());
    const test::ScopedEnvironment allProxy ("ALL_PROXY", proxy.endpoint());
    // The exemption lists are given no value, because an entry there for loopback addresses would
    // keep requests off the proxy and the count at the end would prove nothing.
    const test::ScopedEnvironment noProxy ("no_proxy", std::nullopt);
    const test::ScopedEnvironment noProxyUpper ("NO_PROXY", std::nullopt);

    test::TemporaryFolder data;
    const auto config = data.get().getChildFile ("chat.json");
    config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + service.endpoint() + R"(", "access_token": ")" + token
                            + R"(", "allow_local_http": true})");
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
    const test::ScopedEnvironment chatConfig ("MORLEX_CHAT_CONFIG", config.getFullPathName());
    const test::ScopedEnvironment hubDir ("MORLEX_HUB_DIR", data.get().getChildFile ("hubs").getFullPathName());
    const test::ScopedEnvironment logDir ("MORLEX_CHAT_LOG_DIR", std::nullopt);
    const test::ScopedEnvironment hubOn ("MORLEX_NO_HUB", std::nullopt);

    juce::StringArray answers;
    {
        // The rack lives in a scope of its own. It is closed before the data folder is searched,
        // so files it writes while shutting down are searched too.
        RackProcessor rack;
        ASSERT_NE (rack.getChat(), nullptr);
        // Turns 0 to 4 take the numbered cases of the script, and turn 5 takes the default one.
        for (int i = 0; i < 6; ++i)
        {
            turn = i;
            answers.add (toJsonText (rack.getChat()->send ("turn " + juce::String (i))));
            if (i == 5)
            {
                // Stopping before the poll has arrived would end the turn without a hanging
                // request, so the test first waits until the service has seen it.
                ASSERT_TRUE (service.waitFor ("/poll", 5000));
                answers.add (toJsonText (rack.getChat()->stop()));
            }
            // A turn has to be over before the next one is sent; otherwise the service would
            // change its behaviour under a request of the turn before.
            ASSERT_TRUE (test::pumpUntil ([&] { return ! rack.getChat()->isBusy(); }, 30000)) << i;
            answers.add (toJsonText (rack.getChat()->state()));
        }
        // The reports and the saved state are collected while the rack is still alive; the list
        // outside the scope keeps them for the search.
        answers.add (rack.diagnosticsReport());
        answers.add (toJsonText (rack.getChat()->diagnostics()));
        juce::MemoryBlock state;
        rack.getStateInformation (state);
        answers.add (state.toString());
    }

    for (const auto& answer : answers)
        EXPECT_FALSE (answer.contains (token)) << answer.substring (0, 300);
    // The config file is left out of the search because it holds the token by design.
    EXPECT_EQ (test::filesHolding (data.get(), token, config), juce::StringArray());
    // At least one request for each of the six turns. Without this, the loop below would also pass
    // if nothing had been sent.
    EXPECT_GE (service.requests().size(), 6u);
    for (const auto& r : service.requests())
    {
        EXPECT_FALSE (r.bodyText.contains (token));
        EXPECT_EQ (r.headers["authorization"], "Bearer " + token);
    }
    EXPECT_EQ (proxy.requests().size(), 0u) << "a request to this computer never goes through a proxy";
}

TEST (HostedChatRack, AReplyFloodedWithNotesNeverHoldsTheMessageThreadOfARackHoldingARealPlugin)
{
    const auto zam = test::systemPlugin ("ZamComp.vst3");
    // The skip returns from the test at once, so nothing after it runs on a machine without the
    // plug-in.
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";

    // One poll reply of 100,000 one-character notes, just within the reply size cap.
    constexpr int noteCount = 100000;
    // The first note is part of the opening text, so the loop starts at 1 and puts a comma before
    // each further one. That makes 75 bytes of frame with the first note plus 99,999 times 5
    // bytes, 500,070 bytes in all.
    juce::MemoryOutputStream flood;
    flood << R"({"runId": "run-f", "state": "running", "phase": "thinking", "notes": ["n")";
    for (int i = 1; i < noteCount; ++i)
        flood << R"(, "n")";
    flood << "]}";
    const auto floodText = flood.toString();
    // A reply over the cap would be refused as a whole, and the test would then measure a refusal
    // and not the handling of the notes.
    ASSERT_LT (floodText.getNumBytesAsUTF8(), (size_t) ServiceLimits::maxReplyBytes);

    std::atomic<int> polls { 0 };
    ScriptedService service ([&] (const ScriptedService::Request& r) -> ScriptedService::Answer
    {
        if (r.path == "/v1/runs")
            return { 200, R"({"runId": "run-f", "state": "running"})" };
        if (r.path.endsWith ("/cancel"))
            return { 200, "{}" };
        // The first poll gets the flood and each later one the end of the run, so the turn can
        // finish only after the flood has been taken in.
        if (polls++ == 0)
            return { 200, floodText };
        return { 200, R"({"runId": "run-f", "state": "done", "text": "That was a lot of notes.", "status": "completed"})" };
    });
    const ServiceRackScene scene (service);

    RackProcessor rack;
    ASSERT_TRUE (rack.getChat()->hasEngine());
    auto description = test::describePlugin (zam);
    ASSERT_TRUE (description.has_value());
    auto instance = test::createPlugin (zam);
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (rack.getChain().insertSlot (rack.getChain().makeSlot (std::move (instance), *description), 0));
    rack.prepareToPlay (48000.0, 512);
    // Lets messages left over from loading and preparing the plug-in run out first, so that their
    // cost is not counted as part of the turn.
    test::pumpMessages (300);

    test::MessageThreadProbe probe;
    ASSERT_TRUE ((bool) rack.getChat()->send ("say a lot")["ok"]);
    const bool ended = test::pumpUntil ([&] { return ! rack.getChat()->isBusy(); }, 120000);
    // The probe goes on for a while after the turn, so that work still queued on the message
    // thread is measured too.
    test::pumpMessages (300);
    const auto longestMs = probe.stop();
    ASSERT_TRUE (ended);
    std::printf ("[ figure   ] longest message-thread stop while a reply of %d notes was handled: %.1f ms\n",
                 noteCount, longestMs);
    // A generous bound meant to catch a thread held for the length of the flood; the exact figure
    // is printed above for comparison.
    EXPECT_LT (longestMs, 1000.0);

    int notes = 0;
    juce::String answer;
    for (const auto& message : *rack.getChat()->state()["messages"].getArray())
        if (message["role"] == "ai")
        {
            // The closing answer is not "n" and so adds nothing to the count. Each message from
            // the service overwrites the text, which leaves the last one.
            notes += message["text"] == "n" ? 1 : 0;
            answer = message["text"].toString();
        }
    // Out of the 100,000 notes just this many may become messages. An exact match also shows that
    // the cap is used up and the notes are not thrown away altogether.
    EXPECT_EQ (notes, ServiceReply::maxNotesPerReply);
    EXPECT_EQ (answer, "That was a lot of notes.");

    // The saved state carries the conversation as it ended.
    juce::MemoryBlock state;
    rack.getStateInformation (state);
    EXPECT_TRUE (state.toString().contains ("That was a lot of notes."));
}

TEST (HostedChatRack, StopReloadAndClosingTheRackEndAHangingPollAtOnceAndTheServiceHearsOfIt)
{
    struct Case
    {
        const char* name;
        // Takes the owning pointer by reference so that the closing case can destroy the rack
        // itself, while the others just call into it.
        std::function<void (std::unique_ptr<RackProcessor>&)> act;
    };
    const Case cases[] = {
        { "stop", [] (std::unique_ptr<RackProcessor>& rack) { rack->getChat()->stop(); } },
        { "reloading the chat configuration", [] (std::unique_ptr<RackProcessor>& rack) { rack->reloadChatEngine(); } },
        { "closing the rack", [] (std::unique_ptr<RackProcessor>& rack) { rack.reset(); } },
    };
    // A client that waits in steps wakes at some point of its step: the action comes at several
    // moments of the poll so that one of them falls early in such a step.
    const int hangingForMs[] = { 100, 450, 800 };
    // Three actions at three moments give nine runs, each with its own service, scene and rack, so
    // nothing carries over from one to the next.
    for (const auto& row : cases)
        for (const int hanging : hangingForMs)
        {
            SCOPED_TRACE (juce::String (row.name) + " after " + juce::String (hanging) + " ms");
            ScriptedService service ([] (const ScriptedService::Request& r) -> ScriptedService::Answer
            {
                if (r.path == "/v1/runs")
                    return { 200, R"({"runId": "run-h", "state": "running"})" };
                if (r.path.endsWith ("/cancel"))
                    return { 200, "{}" };
                ScriptedService::Answer hang;
                hang.hang = true;
                return hang;
            });
            const ServiceRackScene scene (service);
            auto rack = std::make_unique<RackProcessor>();
            ASSERT_TRUE ((bool) rack->getChat()->send ("wait for me")["ok"]);
            // The hanging time counts from the moment the poll has arrived, not from the send,
            // whose own delay would blur it.
            ASSERT_TRUE (service.waitFor ("/poll", 5000));
            test::pumpMessages (hanging);

            // Until the service hears of it: the turn's request ends, then its run is cancelled.
            const auto start = std::chrono::steady_clock::now();
            row.act (rack);
            // Taken as soon as the action returns, so it is the time the caller was held. The
            // second figure has the same start and therefore includes this one.
            const auto callMs = millisecondsSince (start);
            EXPECT_TRUE (service.waitFor ("/cancel", 5000));
            const auto heardMs = millisecondsSince (start);
            std::printf ("[ figure   ] %s, %d ms into a hanging poll: the call took %.1f ms, the service heard of it after %.1f ms\n",
                         row.name, hanging, callMs, heardMs);
            EXPECT_LT (callMs, 500.0);
            // With waits of 1000 ms, for example, a client acted on 100 ms into a wait would
            // notice about 900 ms later and fail here, though it could pass at 800 ms.
            EXPECT_LT (heardMs, 500.0);
            // Does nothing after the closing case, where the pointer is already empty; in the
            // others it closes the rack before the scene and the service go.
            rack.reset();
        }
}
