/*
 * Tests the dispatcher as the single way into the tools: whether a call may run, what envelope it
 * answers with, and what it leaves in the revision, the undo history, the activity list and the
 * project state. Most cases send a call through an AgentScene and then compare that shared state
 * with what it was. Plug-in misbehaviour is played by an in-process instance whose hooks run while
 * its state is saved, its values are written or it is released, so a test can throw, unload a slot
 * or call back at that moment.
 */
#include "AgentScene.h"
#include "FixturePaths.h"
#include "agent/ToolResult.h"
#include "support/InProcessInstance.h"

namespace morlex
{
using test::AgentScene;

namespace
{
/** Appends an in-process instance to the scene's chain and returns it. */
test::InProcessInstance& addInProcess (AgentScene& scene)
{
    auto instance = std::make_unique<test::InProcessInstance>();
    // Taken before the move, which hands over the pointer but leaves the object where it is. The
    // reference is good only as long as the slot lives, so a test that unloads the slot must not
    // use it afterwards.
    auto& kept = *instance;
    EXPECT_TRUE (scene.chain.insertSlot (scene.chain.makeSlot (std::move (instance), test::InProcessInstance::description()), 0));
    return kept;
}
} // namespace

TEST (ToolDispatcher, TheRevisionRuleRefusesStaleAndUnreadableRevisionsBeforeAnythingRuns)
{
    struct Case
    {
        const char* name;
        const char* expectRevision; // JSON of the member, or null for none
        const char* error;          // null: the call runs
    };
    const Case cases[] = {
        { "current", "1", nullptr },
        { "current as text", "\"1\"", nullptr },
        { "current as a whole double", "1.0", nullptr },
        { "missing", nullptr, nullptr },
        { "stale", "7", "stale_revision: the rack changed since you last looked (now revision 1, you expected 7); "
                        "call chain_state and take slot numbers from it" },
        { "negative", "-1", "expect_revision must be an integer" },
        { "fractional", "12.5", "expect_revision must be an integer" },
        { "huge", "1e300", "expect_revision must be an integer" },
        { "boolean", "true", "expect_revision must be an integer" },
        { "words", "\"abc\"", "expect_revision must be an integer" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AgentScene scene;
        // The revision is pasted in as raw JSON, so that the parser decides its type: 1, "1" and
        // 1.0 arrive as an integer, a text and a double, and have to count as the same revision.
        const juce::String args = c.expectRevision == nullptr
                                      ? juce::String (R"({"output_gain_db": -3})")
                                      : R"({"output_gain_db": -3, "expect_revision": )" + juce::String (c.expectRevision) + "}";
        const auto answer = scene.call ("chain_edit", args);
        if (c.error == nullptr)
        {
            EXPECT_TRUE ((bool) answer["ok"]) << toJsonText (answer);
            // A fresh scene stands at revision 1, and the answer already carries the number after
            // the change, so a caller can pass it on as its next expect_revision.
            EXPECT_EQ ((int) answer["result"]["revision"], 2);
            EXPECT_EQ (scene.chain.getOutputGainDb(), -3.0f);
            continue;
        }
        // A refusal has to come before the handler starts: the gain keeps its 0 dB, and no undo
        // step, activity entry or change notice may appear.
        EXPECT_EQ (toJsonText (answer), toJsonText (ToolResult::error (c.error)));
        EXPECT_EQ (scene.revision(), 1);
        EXPECT_EQ (scene.chain.getOutputGainDb(), 0.0f);
        EXPECT_EQ (scene.history.undoCount(), 0);
        EXPECT_EQ (scene.activity.getEntries().size(), 0u);
        EXPECT_EQ (scene.changes, 0);
    }
}

TEST (ToolDispatcher, EachToolRefusesAStaleRevisionOnlyWhereItsChangesFallUnderTheRevisionRule)
{
    struct Case
    {
        const char* tool;
        const char* args;  // besides expect_revision
        bool checked;      // a stale revision is refused before the tool runs
    };
    // Most of these calls lack arguments their tool requires. That is intended: where the rule
    // applies, the stale revision has to be reported ahead of the missing argument. The last row
    // differs from a real tool name by one capital, so it is an unknown tool and the rule does not
    // reach it.
    const Case cases[] = {
        { "load_plugin", "{}", true },
        { "load_held_slot", "{}", true },
        { "load_preset", "{}", true },
        { "set_params", "{}", true },
        { "undo", "{}", true },
        { "redo", "{}", true },
        { "chain_edit", R"({"output_gain_db": null})", true }, // a change is asked for by presence, whatever the value
        { "chain_edit", R"({"pan": 0})", true },
        { "chain_edit", R"({"bypass": {}})", true },
        { "chain_edit", R"({"unload_slot": 0})", true },
        { "chain_edit", R"({"move": 1})", true },
        { "chain_edit", R"({"rack_bypass": true})", false },
        { "chain_edit", "{}", false },
        { "load_rack_preset", "{}", false }, // replaces the whole rack, whatever it held
        { "scan_plugins", "{}", false },
        { "list_presets", "{}", false },
        { "describe_plugin", "{}", false },
        { "audition_presets", "{}", false },
        { "get_params", "{}", false },
        { "chain_state", "{}", false },
        { "measure", "{}", false },
        { "save_rack_preset", "{}", false },
        { "list_rack_presets", "{}", false },
        { "Set_params", "{}", false },
    };
    const auto staleText = juce::String ("stale_revision: the rack changed since you last looked (now revision 1, you expected 99); "
                                         "call chain_state and take slot numbers from it");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.tool) + " " + c.args);
        // The round without a revision is the control, as the same call must then never answer
        // with the stale text.
        for (const auto* revision : { "99", "absent" })
        {
            SCOPED_TRACE (revision);
            AgentScene scene;
            auto args = juce::JSON::parse (c.args);
            if (juce::String (revision) != "absent")
                args.getDynamicObject()->setProperty ("expect_revision", 99);
            const auto answer = scene.tools->call (c.tool, args);
            // Compared by its full text, because with such bare arguments many of the calls fail
            // for reasons of their own.
            const bool refused = answer["error"].toString() == staleText;
            EXPECT_EQ (refused, c.checked && juce::String (revision) != "absent") << toJsonText (answer);
            if (refused)
            {
                EXPECT_EQ (scene.history.undoCount(), 0);
                EXPECT_EQ (scene.activity.getEntries().size(), 0u);
                EXPECT_EQ (scene.changes, 0);
            }
        }
    }
}

TEST (ToolDispatcher, CallsThatChangeNothingIgnoreAStaleRevision)
{
    AgentScene scene;
    // The complaint about the slot shows that the handler was reached in spite of the stale 99.
    EXPECT_EQ (scene.fail ("get_params", R"({"expect_revision": 99})"), "slot is required and must be an integer");
    EXPECT_EQ (scene.fail ("load_rack_preset", R"({"expect_revision": 99})"), "name is required (list_rack_presets names the saved rack presets)");
    // Bypassing the rack takes effect, yet it counts as no change of the rack: the revision stays
    // at 1, and there is no step to undo and no change notice.
    const auto state = scene.succeed ("chain_edit", R"({"rack_bypass": true, "expect_revision": 99})");
    EXPECT_TRUE ((bool) state["rack_bypassed"]);
    EXPECT_EQ ((int) state["revision"], 1);
    EXPECT_EQ (scene.revision(), 1);
    EXPECT_EQ (scene.history.undoCount(), 0);
    EXPECT_EQ (scene.changes, 0);
}

TEST (ToolDispatcher, TheEnvelopeAnswersEveryToolNameAndErrorsCarryNoRevision)
{
    AgentScene scene;
    struct Case
    {
        const char* tool;
        const char* args;
        const char* error; // null: succeeds
    };
    // Arguments that are null or an array are treated by chain_state as if none were given, while
    // a member it does not know how to use, such as slot, is answered with a pointer to
    // chain_edit. Tool names are matched with their case.
    const Case cases[] = {
        { "chain_state", "{}", nullptr },
        { "chain_state", "null", nullptr },
        { "chain_state", "[1, 2]", nullptr },
        { "chain_state", R"({"slot": 0})", "chain_state is read-only; use chain_edit" },
        { "list_cards", "{}", "unknown tool: list_cards" },
        { "Chain_state", "{}", "unknown tool: Chain_state" },
        { "scan_plugins", R"({"format": "vst3"})", "format must be AudioUnit or VST3" },
        { "list_presets", "{}", "plugin_id is required" },
        { "describe_plugin", "{}", "plugin_id is required" },
        { "load_plugin", "{}", "slot is required and must be an integer 0-15" },
        { "load_held_slot", "{}", "slot is required and must be an integer" },
        { "load_preset", "{}", "slot is required and must be an integer" },
        { "audition_presets", "{}", "slot is required and must be 0 or greater" },
        { "measure", "{}", "analysis snapshot unavailable" }, // this scene has no meters
        { "save_rack_preset", "{}", "name required" },
        { "list_rack_presets", "{}", nullptr },
        { "load_rack_preset", "{}", "name is required (list_rack_presets names the saved rack presets)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.tool) + " " + c.args);
        const auto answer = scene.call (c.tool, c.args);
        if (c.error == nullptr)
        {
            EXPECT_TRUE ((bool) answer["ok"]);
            EXPECT_EQ ((int) answer["result"]["revision"], 1);
        }
        else
        {
            // Comparing the entire JSON text proves that an error holds nothing but ok and error,
            // and so no revision.
            EXPECT_EQ (toJsonText (answer), R"({"ok": false, "error": ")" + juce::String (c.error) + "\"}");
        }
    }
    EXPECT_EQ (scene.revision(), 1);
    EXPECT_EQ (toJsonText (ToolResult::ok (5)), R"({"ok": true, "result": 5})");
}

TEST (ToolDispatcher, AHandlerThatThrowsIsAnsweredWithWhatItThrewAndReleasesTheUseGuard)
{
    AgentScene scene;
    bool destroyed = false;
    auto& instance = addInProcess (scene);
    instance.destroyed = &destroyed;

    // Thrown from the saving of the plug-in's state, before a value was set, which is why the
    // revision is still 1 at the end.
    instance.beforeSave = [] { throw std::runtime_error ("no state today"); };
    EXPECT_EQ (scene.fail ("set_params", R"({"slot": 0, "params": {"Gain": 0.25}})"), "tool set_params threw: no state today");

    // An int is no std::exception and has no message to pass on, so the answer can only say that
    // something unknown was thrown.
    instance.beforeSave = [] { throw 42; };
    EXPECT_EQ (scene.fail ("set_params", R"({"slot": 0, "params": {"Gain": 0.25}})"), "tool set_params threw an unknown exception");

    EXPECT_EQ (scene.revision(), 1);
    EXPECT_TRUE (scene.activity.getEntries().empty());

    // With no guard left open, a slot that leaves the chain is destroyed at once, not parked.
    scene.chain.unloadSlot (0);
    EXPECT_TRUE (destroyed);
}

TEST (ToolDispatcher, ACallThatMovedTheRackAndThenFailedStillRaisesTheRevision)
{
    {
        SCOPED_TRACE ("the second key throws after the first was set");
        AgentScene scene;
        auto& instance = addInProcess (scene);
        // Gain is written before Mix, so when Mix throws the rack has already moved. The 0.25 is
        // not rolled back; the revision goes to 2 instead, so that a caller still holding 1 is
        // refused rather than working from old values.
        instance.beforeWrite = [] (const juce::String& name)
        {
            if (name == "Mix")
                throw std::runtime_error ("mix is stuck");
        };
        EXPECT_EQ (scene.fail ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.25", "Mix": "norm:0.75"}})"),
                   "tool set_params threw: mix is stuck");
        EXPECT_EQ (instance.getParameters()[0]->getValue(), 0.25f);
        EXPECT_EQ (scene.revision(), 2);
        EXPECT_TRUE (scene.activity.getEntries().empty());
    }
    {
        SCOPED_TRACE ("the slot left the chain while its values were set");
        AgentScene scene;
        auto& instance = addInProcess (scene);
        // Pulls the slot out from under the running call. The call has to notice that its plug-in
        // is gone, and the reference held here is not used again after it.
        instance.beforeWrite = [&scene] (const juce::String&) { scene.chain.unloadSlot (0); };
        EXPECT_EQ (scene.fail ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.25"}})"),
                   "the chain changed during this call; read chain_state and try again");
        EXPECT_EQ (scene.chain.size(), 0);
        EXPECT_EQ (scene.revision(), 2);
        EXPECT_EQ (scene.history.undoCount(), 0);
    }
    {
        SCOPED_TRACE ("a failure that changed nothing keeps the revision");
        // The value 3 is refused before a parameter is touched, the counterpart to the two blocks
        // above: a failure raises the revision only when something moved.
        AgentScene scene;
        addInProcess (scene);
        EXPECT_EQ (scene.fail ("set_params", R"({"slot": 0, "params": 3})"),
                   "params is required and must be an object of {name: value}");
        EXPECT_EQ (scene.revision(), 1);
    }
}

TEST (ToolDispatcher, CallAsyncAnswersAtOnceAndAnEmptyCompletionDropsTheAnswer)
{
    AgentScene scene;
    // Nobody waits for this answer, but the change must still be made and counted.
    scene.tools->callAsync ("chain_edit", juce::JSON::parse (R"({"pan": 0.5})"), nullptr, nullptr);
    EXPECT_EQ (scene.chain.getOutputPan(), 0.5f);
    EXPECT_EQ (scene.revision(), 2);

    juce::var answer;
    scene.tools->callAsync ("chain_state", {}, [&answer] (const juce::var& a) { answer = a; }, [] { return true; });
    // Readable straight away, without pumping messages, because the completion ran before
    // callAsync returned.
    EXPECT_TRUE ((bool) answer["ok"]);
    EXPECT_EQ ((int) answer["result"]["revision"], 2);
}
} // namespace morlex

namespace morlex
{
TEST (ToolDispatcher, TheProjectStateFollowsEveryChangeAndLendsTheNextStepItsSnapshot)
{
    AgentScene scene (AgentScene::Session::kept);
    auto& instance = addInProcess (scene);
    int saves = 0;
    instance.beforeSave = [&saves] { ++saves; };

    scene.succeed ("chain_edit", R"({"output_gain_db": -4})");
    EXPECT_TRUE (scene.session->getStateText().contains ("\"output_gain_db\": -4.0")) << scene.session->getStateText();

    // The project state's build is the before-state: the next step captures nothing more.
    saves = 0;
    scene.succeed ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.75"}})");
    // One save is enough for the whole call: the state after the change. A second one would mean
    // that the step had captured its before-state again instead of borrowing it.
    EXPECT_EQ (saves, 1);
    scene.succeed ("undo");
    // The undo takes back set_params alone: Gain returns to 0.5, while the earlier output gain of
    // -4 dB stays.
    EXPECT_FLOAT_EQ (instance.getParameters()[0]->getValue(), 0.5f);
    EXPECT_EQ (scene.chain.getOutputGainDb(), -4.0f);

    // A failed change still refreshes the project state; a failed read does not touch it.
    scene.chain.setOutputGainDb (2.0f);
    // The 2 dB was set on the chain directly, past the dispatcher, so the project text can only
    // learn of it through this call. The pan of 3 makes the whole edit fail, so the text must show
    // 2.0 and not the 1 asked for.
    scene.fail ("chain_edit", R"({"pan": 3, "output_gain_db": 1})");
    EXPECT_TRUE (scene.session->getStateText().contains ("\"output_gain_db\": 2.0")) << scene.session->getStateText();
    scene.chain.setOutputGainDb (5.0f);
    // A slot 9 does not exist, so this read fails, and the 5 dB set behind the dispatcher's back
    // must stay unseen.
    scene.fail ("get_params", R"({"slot": 9})");
    EXPECT_FALSE (scene.session->getStateText().contains ("\"output_gain_db\": 5.0"));
}
} // namespace morlex

namespace morlex
{
TEST (ToolDispatcher, APluginThatRefusesItsStateAfterAChangeLeavesTheCallAnsweredAndTheNextStepReportsIt)
{
    AgentScene scene;
    auto& instance = addInProcess (scene);
    bool refusing = false;
    // The refusal begins with the first write, so the state before the change can still be saved
    // and only the one after it fails.
    instance.beforeWrite = [&refusing] (const juce::String&) { refusing = true; };
    instance.beforeSave = [&refusing]
    {
        if (refusing)
            throw std::runtime_error ("state is busy");
    };

    // The change went through; only the state after it could not be kept.
    const auto answer = scene.call ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.25"}})");
    EXPECT_TRUE ((bool) answer["ok"]) << toJsonText (answer);
    EXPECT_EQ (scene.revision(), 2);

    // This call needs a before-state for its step, and the plug-in now refuses to give one. It
    // therefore fails before the pan moves, since a change without that state could not be undone.
    EXPECT_EQ (scene.fail ("chain_edit", R"({"pan": 0.5})"), "tool chain_edit threw: state is busy");
    EXPECT_EQ (scene.chain.getOutputPan(), 0.0f);
    EXPECT_EQ (scene.revision(), 2);
}

TEST (ToolDispatcher, AChangeThatArrivesWhileAnotherIsStillBeingMadeIsRefusedAsBusy)
{
    // A plug-in that runs the message loop as it leaves the chain lets a queued call of the
    // hub or the chat in, still holding the revision of the rack before the unload.
    AgentScene scene;
    auto& leaving = addInProcess (scene);
    scene.add (fixtures::kFxGain);
    ASSERT_EQ (scene.chain.size(), 2);
    juce::var inner;
    juce::var innerRead;
    leaving.onRelease = [&]
    {
        // The first release fills inner; a later one finds it filled and must not send the calls
        // again.
        if (! inner.isVoid())
            return;
        // When the caller chose slot 0 it held the leaving plug-in, but the gain moves into that
        // slot. Let through, the call would bypass the wrong plug-in, and its revision 1 is the
        // one the outer call itself was started with, so the refusal has to come from the running
        // change.
        inner = scene.call ("chain_edit", R"({"bypass": {"slot": 0, "bypassed": true}, "expect_revision": 1})");
        innerRead = scene.call ("chain_state");
    };

    scene.succeed ("chain_edit", R"({"unload_slot": 0, "expect_revision": 1})");
    ASSERT_FALSE (inner.isVoid()) << "the leaving plug-in's release ran inside the call";
    EXPECT_FALSE ((bool) inner["ok"]);
    EXPECT_TRUE (inner["error"].toString().startsWith ("busy: ")) << toJsonText (inner);
    EXPECT_TRUE ((bool) innerRead["ok"]) << "reading the rack meanwhile is fine";

    ASSERT_EQ (scene.chain.size(), 1);
    EXPECT_FALSE (scene.chain.slotInfos()[0].bypassed) << "the gain that moved into slot 0 kept its sound";
    // Just the unload was counted; the refused inner call added nothing.
    EXPECT_EQ (scene.revision(), 2);

    // Once the change is done, the next one runs.
    scene.succeed ("chain_edit", R"({"bypass": {"slot": 0, "bypassed": true}, "expect_revision": 2})");
    EXPECT_TRUE (scene.chain.slotInfos()[0].bypassed);
}

TEST (ToolDispatcher, AChangeWhosePlugInThrewBeforeAnythingMovedLeavesNoStepAndKeepsRedo)
{
    AgentScene scene;
    auto& instance = addInProcess (scene);
    scene.succeed ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.25"}})");
    scene.succeed ("undo");
    ASSERT_EQ (scene.history.undoCount(), 0);
    // A redo step has to exist beforehand, since a new undo step normally clears the redo list.
    // Its survival shows that the failed change was taken back completely.
    ASSERT_EQ (scene.history.redoCount(), 1);

    // Throws before the value is written, so nothing in the rack moved.
    instance.beforeWrite = [] (const juce::String&) { throw std::runtime_error ("busy"); };
    EXPECT_EQ (scene.fail ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.75"}})"), "tool set_params threw: busy");
    EXPECT_EQ (scene.history.undoCount(), 0);
    EXPECT_EQ (scene.history.redoCount(), 1);

    instance.beforeWrite = nullptr;
    // Brings back the 0.25 of the first call, not the 0.75 of the failed one.
    scene.succeed ("redo");
    EXPECT_EQ (instance.getParameters()[0]->getValue(), 0.25f);
}

TEST (ToolDispatcher, ArgumentsBeyondTheirBoundsAreRefusedBeforeAnyToolReadsThem)
{
    AgentScene scene;
    auto& instance = addInProcess (scene);
    int writes = 0;
    instance.beforeWrite = [&writes] (const juce::String&) { ++writes; };

    const auto longKey = juce::String::repeatedString ("g", 1000000);
    // These bare objects get their owner when the case table below wraps them in a var.
    auto* hugeKey = new juce::DynamicObject();
    hugeKey->setProperty (juce::Identifier (longKey), 0.5);
    auto* manyKeys = new juce::DynamicObject();
    for (int i = 0; i < 45000; ++i)
        manyKeys->setProperty (juce::Identifier ("Gainn" + juce::String (i)), 0.5);
    auto* longValue = new juce::DynamicObject();
    longValue->setProperty ("Gain", juce::String::repeatedString ("9", 5000));
    juce::var deep (new juce::DynamicObject());
    for (int i = 0; i < 12; ++i)
    {
        // The old value has to be stored in the new object before deep is overwritten, as that
        // member then holds the reference that keeps the inner objects alive. Twelve rounds put
        // twelve objects around the empty one, well past the limit of eight levels.
        auto* outer = new juce::DynamicObject();
        outer->setProperty ("in", deep);
        deep = juce::var (outer);
    }

    struct Case
    {
        const char* name;
        juce::var params;
        const char* error;
    };
    // Each case breaks a different bound: the length of a name, the number of members, the length
    // of a value and the depth. The path in the last error starts at params and follows "in" eight
    // times, which is where the check stops descending.
    const Case cases[] = {
        { "a key of a million characters", juce::var (hugeKey), "a member name in params is longer than 256 characters" },
        { "45,000 near misses", juce::var (manyKeys), "params has more than 256 members; split the call into smaller ones" },
        { "a value too long to be a value", juce::var (longValue), "params.Gain is longer than 4096 characters" },
        { "objects nested too deep", deep, "params.in.in.in.in.in.in.in.in is nested more than 8 levels deep" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* args = new juce::DynamicObject();
        args->setProperty ("slot", 0);
        args->setProperty ("params", c.params);
        const auto answer = scene.tools->call ("set_params", juce::var (args));
        EXPECT_EQ (answer["error"].toString(), c.error);
    }
    // Counted over all four refused calls, so a single value reaching the plug-in would show here.
    EXPECT_EQ (writes, 0);
    EXPECT_EQ (scene.history.undoCount(), 0);
    EXPECT_EQ (scene.revision(), 1);

    // Within the bounds the same tool runs.
    scene.succeed ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.5"}})");
    EXPECT_EQ (writes, 1);
}
} // namespace morlex

