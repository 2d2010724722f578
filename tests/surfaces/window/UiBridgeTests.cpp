/*
 * Drives a UiBridge through BridgeScene fixtures and compares its answers, mostly as JSON text,
 * with exact replies. A tool call from the window is either refused by the bridge itself or passed
 * to the dispatcher, and a successful change to the rack's slots also fires a hook that stops the
 * chat. Chat, naming and editor calls go out through optional Hooks, so they are tried with hooks
 * set and with none. Hooks are handed over when the scene is built, so each test fills them in
 * first and then reads the locals their lambdas captured.
 */
#include "BridgeScene.h"
#include "FixturePaths.h"
#include "agent/ToolDispatcher.h"
#include "agent/ToolTable.h"
#include "support/ChainTestSupport.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// Text that is not valid JSON becomes a void var, and so does "null"; "{}" becomes an empty object
// that properties can be added to.
juce::var parse (const char* text) { return juce::JSON::parse (juce::String (text)); }

// Gives an empty string when the result has no error member or is no object at all, so a success
// reads as "".
juce::String errorOf (const juce::var& result) { return result.getProperty ("error", juce::var()).toString(); }
} // namespace

// Runs each row through the bridge and, where it is allowed, straight through the dispatcher as
// well. Both calls act on the same scene, so the first must not change what the second answers.
TEST (UiBridge, TheWindowCallsOnlyItsOwnToolsAndOneFormOfCaptureMeasure)
{
    test::BridgeScene scene;
    struct Case
    {
        const char* tool;
        const char* args;
        bool allowed;
    };
    // The measure rows fix the accepted form: "of" is exactly "capture", alone, with freeze true,
    // or with a text capture_id beside classify false. Mixing freeze with capture_id, a numeric
    // id, freeze false, classify true or an extra member such as seconds is refused.
    const Case cases[] = {
        { "chain_state", "null", true },
        { "chain_edit", R"({"move": {"from": 0, "to": 1}})", true },
        { "undo", "{}", true },
        { "load_held_slot", "{}", true },
        { "scan_plugins", "{}", true },
        { "set_params", R"({"slot": 0})", false },
        { "get_params", "{}", false },
        { "describe_plugin", "{}", false },
        { "audition_presets", "{}", false },
        { "ui.state", "{}", false },
        { "measure", R"({"of": "capture"})", true },
        { "measure", R"({"of": "capture", "freeze": true})", true },
        { "measure", R"({"of": "capture", "classify": false, "capture_id": "cap-1-ab"})", true },
        { "measure", R"({"of": "capture", "freeze": true, "capture_id": "cap-1-ab"})", false },
        { "measure", R"({"of": "capture", "freeze": false})", false },
        { "measure", R"({"of": "capture", "classify": true})", false },
        { "measure", R"({"of": "capture", "capture_id": 7})", false },
        { "measure", R"({"of": "capture", "seconds": 4})", false },
        { "measure", R"({"of": "live"})", false },
        { "measure", R"({"of": "Capture"})", false },
        { "measure", "[1]", false },
        { "measure", "null", false },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (juce::String (row.tool) + " " + row.args);
        const auto args = parse (row.args);
        const auto result = scene.bridge->callFromWindow (row.tool, args);
        // An allowed call reaches the dispatcher, which answers for itself; a refused one never does.
        if (row.allowed)
            EXPECT_EQ (test::jsonText (result), test::jsonText (scene.tools->call (row.tool, args)));
        else
            EXPECT_EQ (errorOf (result), "the rack window cannot call " + juce::String (row.tool));
        // Must hold for the accepted measure rows alone: chain_state is allowed, yet it is no
        // capture.
        EXPECT_EQ (UiBridge::isWindowCapture (row.tool, args), row.allowed && juce::String (row.tool) == "measure");
    }
}

// The answers are compared straight after the three calls with no message loop run between, so
// each callback must have come by then and in call order. The undo call passes {} as its last
// argument: a call that is no capture has to manage without that function.
TEST (UiBridge, AWindowCaptureGoesThroughTheQueueAndEveryOtherCallIsAnsweredAtOnce)
{
    test::BridgeScene scene;
    juce::StringArray answers;
    auto record = [&] (const juce::var& result) { answers.add (errorOf (result)); };

    scene.bridge->callFromWindowAsync ("measure", parse (R"({"of": "capture", "freeze": true})"), record, [] { return true; });
    scene.bridge->callFromWindowAsync ("set_params", parse ("{}"), record, [] { return true; });
    scene.bridge->callFromWindowAsync ("undo", parse ("{}"), record, {});
    // Nothing has played into this rack, so the capture is refused, in its place in the order.
    EXPECT_EQ (answers, juce::StringArray ({ "no capture yet: nothing has played through this rack since it was opened; ask "
                                             "the user to play the section once",
                                             "the rack window cannot call set_params", "nothing to undo" }));
}

// The hook must stay silent when the call changed nothing. With empty arguments and no plug-in
// added there is nothing to undo, redo or load, whether the bridge or the dispatcher turns the
// call down.
TEST (UiBridge, AFailedCallThatWouldReplaceTheRackLeavesTheChatRunning)
{
    int stops = 0;
    UiBridge::Hooks hooks;
    hooks.chatStopBecauseRackChanged = [&] { ++stops; };
    test::BridgeScene scene (hooks);

    for (const auto* tool : { "undo", "redo", "load_plugin", "load_preset", "load_rack_preset" })
        scene.bridge->callFromWindow (tool, parse ("{}"));
    scene.bridge->callFromWindow ("chain_edit", parse (R"({"unload_slot": 0})"));
    EXPECT_EQ (stops, 0);
}

// The rows run in order on one scene and build on each other: undo takes back the move, redo
// repeats it, and unload_slot 1 needs the second fixture. The running count of stops goes 0, 1, 1,
// 2, 3, 3, 4, since gain, pan and a plain read leave the slots as they were.
TEST (UiBridge, AWindowCallThatReplacedOrReorderedTheRackStopsTheChatAndEveryCallIsMarkedUi)
{
    int stops = 0;
    UiBridge::Hooks hooks;
    hooks.chatStopBecauseRackChanged = [&] { ++stops; };
    test::BridgeScene scene (hooks);
    test::appendHosted (scene.chain, fixtures::kFxGain);
    test::appendHosted (scene.chain, fixtures::kFxGain);

    struct Case
    {
        const char* tool;
        const char* args;
        bool stopsChat;
    };
    const Case cases[] = {
        { "chain_edit", R"({"output_gain_db": -3})", false },
        { "chain_edit", R"({"move": {"from": 0, "to": 1}})", true },
        { "chain_state", "{}", false },
        { "undo", "{}", true },
        { "redo", "{}", true },
        { "chain_edit", R"({"pan": 0.5})", false },
        { "chain_edit", R"({"unload_slot": 1})", true },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (juce::String (row.tool) + " " + row.args);
        auto args = parse (row.args);
        // The revision is read afresh for each row because earlier rows have edited the chain. The
        // property lands in the object args shares, so args must be a JSON object here.
        if (ToolDispatcher::changesChain (row.tool, args))
            args.getDynamicObject()->setProperty ("expect_revision", (juce::int64) scene.tools->getRevision());
        const int before = stops;
        const auto result = scene.bridge->callFromWindow (row.tool, args);
        // A failed call stops no chat, so without this check a row expecting no stop could pass
        // for the wrong reason.
        ASSERT_TRUE ((bool) result["ok"]) << test::jsonText (result);
        EXPECT_EQ (stops - before, row.stopsChat ? 1 : 0);
    }

    // Keeps the loop below from passing over an empty list.
    ASSERT_FALSE (scene.activity.getEntries().empty());
    for (const auto& entry : scene.activity.getEntries())
        EXPECT_EQ (entry.source, "ui") << entry.label;
}

TEST (UiBridge, ChatCallsAnswerForARackWithoutChatAndPassTheChatsOwnRepliesOn)
{
    // Declared before the variable that points at it, so the folder is removed only after the
    // environment is restored.
    const test::TemporaryFolder data;
    const test::ScopedEnvironment dataDir ("MORLEX_DATA_DIR", data.get().getFullPathName());
    const test::ScopedEnvironment config ("MORLEX_CHAT_CONFIG", std::nullopt);

    // No hooks at all, then hooks that answer void (a rack whose chat went away).
    UiBridge::Hooks voidHooks;
    voidHooks.chatSend = [] (const juce::String&) { return juce::var(); };
    voidHooks.chatStop = [] { return juce::var(); };
    voidHooks.chatNew = [] { return juce::var(); };
    voidHooks.chatOpen = [] (const juce::String&) { return juce::var(); };
    voidHooks.chatDiagnostics = [] { return juce::var(); };

    // The cast gives both list entries the same pointer type, which the braced list needs to be
    // deduced.
    for (auto* hooks : { static_cast<UiBridge::Hooks*> (nullptr), &voidHooks })
    {
        SCOPED_TRACE (hooks == nullptr ? "no hooks" : "void hooks");
        test::BridgeScene scene (hooks == nullptr ? UiBridge::Hooks() : *hooks);
        auto& bridge = *scene.bridge;
        const juce::String noChat = R"({"ok": false, "error": "Halvardin is not set up on this computer."})";
        EXPECT_EQ (test::jsonText (bridge.chatSend ("hello")), noChat);
        EXPECT_EQ (test::jsonText (bridge.chatNew()), noChat);
        EXPECT_EQ (test::jsonText (bridge.chatOpen ("c-1")), noChat);
        // Stopping counts as done when there is no chat, unlike sending, starting or opening one.
        EXPECT_EQ (test::jsonText (bridge.chatStop()), R"({"ok": true, "result": null})");

        const auto diagnostics = bridge.chatDiagnostics();
        EXPECT_TRUE ((bool) diagnostics["ok"]);
        EXPECT_EQ (diagnostics["result"]["config_path"].toString(), data.get().getChildFile ("chat.json").getFullPathName());
        EXPECT_TRUE (diagnostics["result"]["log_path"].toString().isNotEmpty());
        EXPECT_EQ (diagnostics["result"]["last_error"].toString(), "");
    }

    UiBridge::Hooks hooks;
    juce::String sent;
    hooks.chatSend = [&] (const juce::String& text) { sent = text; return parse (R"({"ok": false, "error": "busy"})"); };
    hooks.chatStop = [] { return parse (R"({"ok": true, "result": {"stopped": true}})"); };
    // The send and stop hooks return a whole reply, passed on untouched even when ok is false.
    // This one returns the bare details, and the bridge wraps them as the result.
    hooks.chatDiagnostics = [] { return parse (R"({"last_error": "offline"})"); };
    test::BridgeScene scene (hooks);
    EXPECT_EQ (test::jsonText (scene.bridge->chatSend ("mix it")), R"({"ok": false, "error": "busy"})");
    EXPECT_EQ (sent, "mix it");
    EXPECT_EQ (test::jsonText (scene.bridge->chatStop()), R"({"ok": true, "result": {"stopped": true}})");
    EXPECT_EQ (test::jsonText (scene.bridge->chatDiagnostics()), R"({"ok": true, "result": {"last_error": "offline"}})");
}

// The hook stores the name in capitals to tell the two sources apart: "  Drums \t" reaches it as
// "Drums", and the answer "DRUMS" can only come from reading rackName afterwards.
TEST (UiBridge, RenamesToTheTrimmedNameAndAnswersWhatTheRackNowReports)
{
    juce::String name = "Rack";
    juce::StringArray given;
    UiBridge::Hooks hooks;
    hooks.rackName = [&] { return name; };
    hooks.setRackName = [&] (const juce::String& text) { given.add (text); name = text.toUpperCase(); };
    test::BridgeScene scene (hooks);

    EXPECT_EQ (test::jsonText (scene.bridge->setName ("  Drums \t")), R"({"ok": true, "result": "DRUMS"})");
    EXPECT_EQ (given, juce::StringArray ("Drums"));
    for (const auto* blank : { "", "   ", "\n" })
        EXPECT_EQ (test::jsonText (scene.bridge->setName (blank)), R"({"ok": false, "error": "the rack needs a name"})");
    // Still one entry: the blank names were refused before the hook was called.
    EXPECT_EQ (given.size(), 1);

    // Without hooks there is no name to read back, so the trimmed text itself is the answer.
    test::BridgeScene bare;
    EXPECT_EQ (test::jsonText (bare.bridge->setName (" Bus ")), R"({"ok": true, "result": "Bus"})");
}

TEST (UiBridge, EditorCallsSayWhyAnEditorDidNotOpen)
{
    test::BridgeScene bare;
    EXPECT_EQ (test::jsonText (bare.bridge->openEditor (0)),
               R"({"ok": false, "error": "this rack has no window to open editors in"})");
    EXPECT_EQ (test::jsonText (bare.bridge->closeEditor (3)), R"({"ok": true, "result": 3})");

    juce::Array<int> closed;
    UiBridge::Hooks hooks;
    // An empty string means the editor opened; other text is the reason it did not and becomes the
    // error.
    hooks.openPluginEditor = [] (int slot) { return slot == 1 ? juce::String ("slot 1 has no editor") : juce::String(); };
    hooks.closePluginEditor = [&] (int slot) { closed.add (slot); };
    test::BridgeScene scene (hooks);
    EXPECT_EQ (test::jsonText (scene.bridge->openEditor (1)), R"({"ok": false, "error": "slot 1 has no editor"})");
    EXPECT_EQ (test::jsonText (scene.bridge->openEditor (2)), R"({"ok": true, "result": 2})");
    EXPECT_EQ (test::jsonText (scene.bridge->closeEditor (2)), R"({"ok": true, "result": 2})");
    EXPECT_EQ (closed, juce::Array<int> ({ 2 }));
}

// The second half of the returned pair tells whether the call was handled. The bridge exists
// before the variable is set, so the switch has to be read on each call, and only the exact text
// "1" turns it on: " 1" is not trimmed.
TEST (UiBridge, TheHubsPageToolsAnswerOnlyWhileTheDeveloperSwitchIsOn)
{
    juce::StringArray sent;
    UiBridge::Hooks hooks;
    hooks.rackName = [] { return juce::String ("Bus"); };
    hooks.chatSend = [&] (const juce::String& text) { sent.add (text); return parse (R"({"ok": true, "result": null})"); };
    test::BridgeScene scene (hooks);
    auto& bridge = *scene.bridge;

    for (const auto* value : { "", "0", "yes", " 1" })
    {
        SCOPED_TRACE (value);
        const test::ScopedEnvironment dev ("MORLEX_DEV_UI_HUB", juce::String (value));
        EXPECT_FALSE (bridge.handleHubUiCall ("ui.state", {}).second);
    }

    const test::ScopedEnvironment dev ("MORLEX_DEV_UI_HUB", juce::String ("1"));
    auto [state, stateHandled] = bridge.handleHubUiCall ("ui.state", {});
    EXPECT_TRUE (stateHandled);
    EXPECT_TRUE ((bool) state["ok"]);
    EXPECT_EQ (state["result"]["name"].toString(), "Bus");

    auto [refused, refusedHandled] = bridge.handleHubUiCall ("ui.call", parse (R"({"tool": "set_params", "args": {}})"));
    EXPECT_TRUE (refusedHandled);
    EXPECT_EQ (test::jsonText (refused), R"({"ok": false, "error": "the rack window cannot call set_params"})");
    // A missing tool is taken as an empty name, hence the message ending in a space; missing args,
    // as in the next call, still let undo reach the dispatcher.
    EXPECT_EQ (errorOf (bridge.handleHubUiCall ("ui.call", parse ("{}")).first), "the rack window cannot call ");
    EXPECT_EQ (errorOf (bridge.handleHubUiCall ("ui.call", parse (R"({"tool": "undo"})")).first), "nothing to undo");

    EXPECT_TRUE (bridge.handleHubUiCall ("ui.chat_send", parse (R"({"text": "louder"})")).second);
    EXPECT_TRUE (bridge.handleHubUiCall ("ui.chat_send", parse ("{}")).second);
    EXPECT_EQ (sent, juce::StringArray ({ "louder", "" }));

    EXPECT_FALSE (bridge.handleHubUiCall ("ui.other", {}).second);
    // Even with the switch on, a plain tool name is not handled here; the window's tools go
    // through ui.call.
    EXPECT_FALSE (bridge.handleHubUiCall ("chain_state", {}).second);
}
} // namespace morlex
