#include "FixturePaths.h"
#include "plugin/ProcessorScene.h"
#include "support/ChainTestSupport.h"
#include "support/JucePrinters.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
juce::String jsonText (const juce::var& value) { return juce::JSON::toString (value, true); }

juce::MemoryBlock stateOf (RackProcessor& rack)
{
    juce::MemoryBlock state;
    rack.getStateInformation (state);
    return state;
}

/** The project state of a rack with one gain fixture, saved when that plug-in lived elsewhere. */
juce::String stateWithMissingPlugin (const test::ProcessorScene& scene)
{
    auto source = scene.make();
    test::appendHosted (source->getChain(), fixtures::kFxGain);
    const auto saved = stateOf (*source);
    const auto text = juce::String::fromUTF8 ((const char*) saved.getData(), (int) strnlen ((const char*) saved.getData(), saved.getSize()));
    return text.replace (juce::File (fixtures::kFxGain).getFullPathName(), "/nowhere/Gone.vst3");
}
} // namespace

TEST (RackWindowState, ARackWithAPlaceholderARestoreLineActivityAndAChatShowsThemAll)
{
    test::ProcessorScene scene;
    const auto saved = stateWithMissingPlugin (scene);
    ASSERT_TRUE (saved.contains ("/nowhere/Gone.vst3"));

    auto rack = scene.make();
    rack->setStateInformation (saved.toRawUTF8(), (int) saved.getNumBytesAsUTF8() + 1);
    stateOf (*rack); // applies the waiting restore on the message thread
    ASSERT_EQ (rack->getChain().size(), 1);
    const auto slot = rack->getChain().slotInfos()[0];
    ASSERT_TRUE (slot.placeholder);

    rack->getTools().noteAutoBypass (slot.instanceId);
    rack->getChat()->addNote ("Latency changed - stop and start playback to realign.");

    auto& bridge = rack->getBridge();
    const auto state = bridge.state (-1);
    EXPECT_EQ (state["name"].toString(), "Rack");
    EXPECT_EQ ((int) state["max_slots"], 16);
    EXPECT_EQ (jsonText (state["slot_uids"]), "[" + juce::String ((juce::int64) slot.instanceId) + "]");
    // The chain member is the chain state as the tools give it, the placeholder with its reason.
    ASSERT_EQ (state["chain"]["slots"].size(), 1);
    EXPECT_EQ (state["chain"]["slots"][0]["uid"].toString(), juce::String (slot.instanceId));
    EXPECT_EQ (state["chain"]["slots"][0]["error"].toString(), slot.status);
    EXPECT_EQ (state["can_undo"], state["chain"]["can_undo"]);
    EXPECT_EQ (state["restore"].toString(), rack->getSession().restoreStatusText());
    EXPECT_TRUE (state["restore"].toString().isNotEmpty());
    EXPECT_EQ (jsonText (state["link"]), jsonText (rack->hubStatus()));

    const auto activity = state["activity"];
    ASSERT_EQ (activity.size(), 1);
    EXPECT_EQ (activity[0]["source"].toString(), "rack");
    EXPECT_EQ ((juce::uint64) (juce::int64) activity[0]["uid"], slot.instanceId);
    EXPECT_EQ (jsonText (state["chat"]), jsonText (rack->getChat()->state()));
    EXPECT_TRUE (jsonText (state["chat"]).contains ("Latency changed")) << jsonText (state["chat"]);

    // A poll that already shows the chat's revision gets two small members; a newer note
    // brings the whole conversation again.
    const auto shown = state["chat"]["rev"];
    ASSERT_TRUE (shown.isInt() || shown.isInt64());
    EXPECT_EQ (jsonText (bridge.state (shown)["chat"]), R"({"rev": )" + shown.toString() + R"(, "unchanged": true})");
    rack->getChat()->addNote ("Another note.");
    EXPECT_TRUE (jsonText (bridge.state (shown)["chat"]).contains ("Another note."));
    EXPECT_EQ (jsonText (state["open_editors"]), "[]");

    // The peaks are taken by the poll: silence since reads the floor.
    EXPECT_EQ (jsonText (bridge.state (-1)["meters"]), R"({"in_peak_db": -120.0, "out_peak_db": -120.0})");
}
} // namespace morlex
