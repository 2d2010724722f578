/*
 * Drives the tool dispatcher through its calls and its note functions, and checks the three things
 * a change leaves behind: a line in the activity log, a step in the undo history and a higher
 * revision. Each test builds its own AgentScene, so counts start from an empty log and history and
 * from revision 1. The later tests pin down where an undo step gets its before state: from the
 * state the last change left, or from a fresh capture once that one no longer holds.
 */
#include "AgentScene.h"
#include "support/InProcessInstance.h"
#include "agent/ToolCallSource.h"

namespace morlex
{
using test::AgentScene;

namespace
{
// The chain owns the instance through its slot; the pointer put in kept is borrowed and stays
// valid only as long as that instance stays in the chain.
std::uint64_t addInProcess (AgentScene& scene, test::InProcessInstance** kept = nullptr)
{
    auto instance = std::make_unique<test::InProcessInstance>();
    if (kept != nullptr)
        *kept = instance.get();
    auto slot = scene.chain.makeSlot (std::move (instance), test::InProcessInstance::description());
    // Read before the slot is moved into the chain, after which the local pointer is empty.
    const auto id = slot->instanceId;
    // The new slot lands behind those already there, which is why the table below finds InProcess
    // at slot 1 after FxGain at slot 0.
    EXPECT_TRUE (scene.chain.insertSlot (std::move (slot), 0));
    return id;
}
} // namespace

TEST (ActivityLines, ToolsAndRackEventsAreLoggedWordForWordWithTheirHistoryLabels)
{
    struct Case
    {
        const char* name;
        std::function<void (AgentScene&, std::uint64_t gainId)> act;
        const char* tool;
        const char* text;
        int slot;
        // When false, the uid is not checked: the expectation below then compares the entry's uid
        // with itself.
        bool namesInstance;
        const char* source;
        const char* label; // the history step it made, "" for none
    };
    // The cases that expect a step from a note function call noteChainChanged first, which gives
    // the dispatcher a before state to push. The last case leaves that out, and so logs its line
    // but makes no step.
    const Case cases[] = {
        { "set_params with two keys",
          [] (AgentScene& s, std::uint64_t) { s.succeed ("set_params", R"({"slot": 1, "params": {"Gain": "norm:0.1", "Mix": "norm:0.2"}})"); },
          "set_params", "set Gain, Mix on InProcess", 1, false, "ai", "set_params" },
        { "a call from the window",
          [] (AgentScene& s, std::uint64_t)
          {
              // Ends with the lambda, so the loop's last expectation also proves that the source
              // goes back to "ai".
              const ToolCallSourceScope window ("ui");
              s.succeed ("chain_edit", R"({"pan": 1})");
          },
          "chain_edit", "pan R100", -1, false, "ui", "pan" },
        { "undo", [] (AgentScene& s, std::uint64_t) { s.history.checkpoint ("output_gain"); s.succeed ("undo"); },
          "undo", "undid: output_gain", -1, false, "ai", "" },
        { "an edit by hand",
          [] (AgentScene& s, std::uint64_t id) { s.tools->noteChainChanged(); s.tools->noteManualEdit (id); },
          "manual_edit", "changed by hand: FxGain", 0, true, "user", "manual_edit" },
        { "an edit by hand of an instance that left",
          [] (AgentScene& s, std::uint64_t) { s.tools->noteChainChanged(); s.tools->noteManualEdit (9999); },
          "manual_edit", "changed by hand", -1, false, "user", "manual_edit" },
        { "a slot bypassed for invalid audio",
          [] (AgentScene& s, std::uint64_t id) { s.tools->noteChainChanged(); s.tools->noteAutoBypass (id); },
          "bypass", "bypassed FxGain: it kept putting out invalid audio", 0, true, "rack", "bypass" },
        { "a slot bypassed for throwing",
          [] (AgentScene& s, std::uint64_t id) { s.tools->noteAutoBypass (id, RackChain::Incident::threw); },
          "bypass", "bypassed FxGain: it kept throwing exceptions while it processed audio", 0, true, "rack", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh scene for each case, as exactly one log entry is expected and the slot numbers
        // count from an empty rack.
        AgentScene scene;
        const auto gainId = scene.add (fixtures::kFxGain);
        addInProcess (scene);
        c.act (scene, gainId);

        const auto& entries = scene.activity.getEntries();
        ASSERT_EQ (entries.size(), 1u);
        const auto& entry = entries.back();
        EXPECT_EQ (entry.tool, c.tool);
        EXPECT_EQ (entry.label, c.text);
        EXPECT_EQ (entry.slot, c.slot);
        EXPECT_EQ (entry.uid, c.namesInstance ? gainId : entry.uid);
        EXPECT_EQ (entry.source, c.source);
        // An empty history reads as "". The undo case ends there too, since it takes back the one
        // checkpoint it made.
        EXPECT_EQ (scene.history.undoCount() > 0 ? scene.history.nextUndo()->label : juce::String(), c.label);
        EXPECT_EQ (toolCallSource(), "ai");
    }
}

TEST (ActivityLines, AnEditByHandMarksThePresetEditedAndRaisesTheRevision)
{
    AgentScene scene;
    const auto id = scene.add (fixtures::kFxGain);
    scene.chain.setPresetName (0, "Warm");
    scene.tools->noteManualEdit (id);
    EXPECT_TRUE (scene.chain.slotInfos()[0].presetEdited);
    // A new scene starts at revision 1 and adding a slot does not raise it, so the 2 comes from
    // the edit alone.
    EXPECT_EQ (scene.revision(), 2);
    EXPECT_TRUE ((bool) scene.succeed ("chain_state")["slots"][0]["preset_edited"]);
}

TEST (ActivityLines, TheThirteenthLineDropsTheFirstAndIdsKeepRising)
{
    AgentScene scene;
    for (int i = 0; i < 13; ++i)
        scene.succeed ("chain_edit", "{\"output_gain_db\": " + juce::String (i) + "}");
    const auto& entries = scene.activity.getEntries();
    // The log holds 12 lines. The calls set gains of 0 to 12 dB; the line for 0 dB drops out, so
    // the front is the second call, with +1.0 dB and seq 2. The last seq is 13, and the revision
    // is 1 + 13 = 14.
    ASSERT_EQ (entries.size(), 12u);
    EXPECT_EQ (entries.front().label, "output gain +1.0 dB");
    EXPECT_EQ (entries.front().seq, 2);
    EXPECT_EQ (entries.back().seq, 13);
    EXPECT_EQ (scene.revision(), 14);
}

TEST (ActivityLines, ASecondChangeStartsItsStepFromTheStateTheFirstLeftWithoutCapturingAgain)
{
    AgentScene scene;
    // Used again after each undo, so the test relies on undo putting parameters back into the same
    // instance rather than building a new one.
    test::InProcessInstance* instance = nullptr;
    addInProcess (scene, &instance);
    int saves = 0;
    instance->beforeSave = [&saves] { ++saves; };

    scene.succeed ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.1"}})");
    // Drops the captures of the first call, which had no earlier state to start from.
    saves = 0;
    scene.succeed ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.2"}})");
    EXPECT_EQ (saves, 1) << "only the state after the change is captured";

    // The step holds the state between the two calls.
    scene.succeed ("undo");
    EXPECT_FLOAT_EQ (instance->getParameters()[0]->getValue(), 0.1f);

    // A parameter moved by something else: the next step captures the chain afresh.
    instance->getParameters()[1]->setValueNotifyingHost (0.9f);
    saves = 0;
    scene.succeed ("set_params", R"({"slot": 0, "params": {"Gain": "norm:0.3"}})");
    // One capture before the change and one after it: the state left by the last call no longer
    // matches the chain.
    EXPECT_EQ (saves, 2);
    scene.succeed ("undo");
    // Had the step started from the older state, this undo would also have taken back the move to
    // 0.9.
    EXPECT_FLOAT_EQ (instance->getParameters()[1]->getValue(), 0.9f);
    EXPECT_FLOAT_EQ (instance->getParameters()[0]->getValue(), 0.1f);
}

TEST (ActivityLines, ABeforeStateTakenBeforeTheHistoryWasClearedIsNeverPushed)
{
    AgentScene scene;
    const auto id = scene.add (fixtures::kFxGain);
    scene.succeed ("chain_edit", R"({"output_gain_db": -1})");

    scene.history.clear(); // a project restore
    scene.tools->noteManualEdit (id);
    // The state left by chain_edit belongs to the history from before the clear. Pushing it would
    // let an undo bring back the rack as it was before the restore.
    EXPECT_EQ (scene.history.undoCount(), 0);

    scene.history.clear();
    // Takes a new before state after the clear, so the same edit by hand now makes its step.
    scene.tools->noteChainChanged();
    scene.tools->noteManualEdit (id);
    ASSERT_EQ (scene.history.undoCount(), 1);
    EXPECT_EQ (scene.history.nextUndo()->label, "manual_edit");
}
} // namespace morlex
