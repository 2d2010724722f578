#include "plugin/ProcessorScene.h"
#include "rack/state/ProjectState.h"
#include "surfaces/window/RackEditor.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
juce::var args (const char* json) { return juce::JSON::parse (juce::String (json)); }

/** A rack with its window, and the window's natives called as the page calls them. */
struct WindowOverRack
{
    test::ProcessorScene scene;
    std::unique_ptr<RackProcessor> rack = scene.make();
    std::unique_ptr<RackEditor> editor = std::make_unique<RackEditor> (*rack, *rack);

    juce::var native (const juce::String& name, const juce::Array<juce::var>& arguments)
    {
        juce::var answer;
        const auto options = editor->webOptions();
        for (const auto& entry : options.nativeFunctions())
            if (entry.name == name)
                entry.function (arguments, [&answer] (juce::var result) { answer = result; });
        return answer;
    }

    juce::var tool (const char* name, const char* json) { return native ("call", { juce::var (name), args (json) }); }

    juce::var undoStep() { return tool ("chain_state", "{}")["result"]["undo_step"]; }

    float gain() const { return rack->getChain().getOutputGainDb(); }
    float pan() const { return rack->getChain().getOutputPan(); }

    juce::var step (const char* tool)
    {
        auto stepArgs = juce::var (new juce::DynamicObject());
        const auto chainNow = this->tool ("chain_state", "{}")["result"];
        stepArgs.getDynamicObject()->setProperty ("expect_step", chainNow[juce::String (tool) == "undo" ? "undo_step" : "redo_step"]);
        return native ("call", { juce::var (tool), stepArgs });
    }

    /** Previous as the page goes there: the last n steps taken back, newest first, under the dip. */
    void toPrevious (int steps)
    {
        native ("compareDuck", { true });
        for (int i = 0; i < steps; ++i)
            ASSERT_TRUE ((bool) step ("undo")["ok"]);
        native ("compareDuck", { false });
    }

    /** The output gain and pan of the project as the host would save it now. */
    std::pair<double, double> saved()
    {
        juce::MemoryBlock bytes;
        rack->getStateInformation (bytes);
        const auto document = juce::JSON::parse (ProjectState::textFromBytes (bytes));
        return { (double) document["output_gain_db"], (double) document["pan"] };
    }
};
} // namespace

TEST (RackWindowCompare, ClosingTheWindowAtPreviousPutsTheRackBackAsItWasBeforeTheSwitch)
{
    WindowOverRack window;
    ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"output_gain_db": -6})")["ok"]);
    ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"pan": 0.5})")["ok"]);

    // Previous: the last two steps taken back, newest first, while the output is dipped.
    window.native ("compareDuck", { true });
    for (int i = 0; i < 2; ++i)
    {
        auto step = juce::var (new juce::DynamicObject());
        step.getDynamicObject()->setProperty ("expect_step", window.undoStep());
        ASSERT_TRUE ((bool) window.native ("call", { juce::var ("undo"), step })["ok"]);
    }
    window.native ("compareDuck", { false });
    ASSERT_EQ (window.gain(), 0.0f);
    ASSERT_EQ (window.pan(), 0.0f);

    window.editor.reset();
    EXPECT_EQ (window.gain(), -6.0f);
    EXPECT_EQ (window.pan(), 0.5f);
    EXPECT_FALSE (window.rack->getChain().isRackBypassed());
}

TEST (RackWindowCompare, ARackThatMovedSinceOrAnUndoOfTheUsersOwnStaysAsItIs)
{
    struct Row
    {
        const char* what;
        bool dipped;
        const char* editAfter; // a change made after the undo, or none
        float gain, pan;       // after the window closed
    };
    const Row rows[] = {
        { "the rack moved while at Previous", true, R"({"pan": -0.25})", 0.0f, -0.25f },
        { "an undo from the toolbar", false, nullptr, 0.0f, 0.0f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        WindowOverRack window;
        ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"output_gain_db": -6})")["ok"]);
        window.native ("compareDuck", { row.dipped });
        auto step = juce::var (new juce::DynamicObject());
        step.getDynamicObject()->setProperty ("expect_step", window.undoStep());
        ASSERT_TRUE ((bool) window.native ("call", { juce::var ("undo"), step })["ok"]);
        window.native ("compareDuck", { false });
        if (row.editAfter != nullptr)
        {
            ASSERT_TRUE ((bool) window.tool ("chain_edit", row.editAfter)["ok"]);
        }

        window.editor.reset();
        EXPECT_EQ (window.gain(), row.gain);
        EXPECT_EQ (window.pan(), row.pan);
    }
}
TEST (RackWindowCompare, ListeningToPreviousOrOriginalNeverChangesTheSavedProject)
{
    WindowOverRack window;
    ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"output_gain_db": -6})")["ok"]);
    ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"pan": 0.5})")["ok"]);
    const std::pair<double, double> current { -6.0, 0.5 };
    ASSERT_EQ (window.saved(), current);

    // At Previous the rack plays its earlier state, but the host saving now keeps Current,
    // through the timer's checks and a change of the conversation alike.
    window.toPrevious (2);
    ASSERT_EQ (window.gain(), 0.0f);
    EXPECT_EQ (window.saved(), current);
    window.rack->getSession().periodicCheck (juce::Time::getMillisecondCounter());
    window.rack->getSession().checkPublishedHold();
    EXPECT_EQ (window.saved(), current);

    // Back at Current the hold ends and the saved project follows the rack again.
    window.native ("compareDuck", { true });
    ASSERT_TRUE ((bool) window.step ("redo")["ok"]);
    ASSERT_TRUE ((bool) window.step ("redo")["ok"]);
    window.native ("compareDuck", { false });
    window.rack->getSession().checkPublishedHold();
    EXPECT_EQ (window.saved(), current);
    ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"pan": -1})")["ok"]);
    EXPECT_EQ (window.saved(), std::make_pair (-6.0, -1.0));

    // Original switches the rack off, which nothing saves.
    window.native ("compareTrim", { 3.0, true, true });
    EXPECT_EQ (window.saved(), std::make_pair (-6.0, -1.0));
}

TEST (RackWindowCompare, TheSavedProjectFollowsARackThatMovedWhileAtPrevious)
{
    WindowOverRack window;
    ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"output_gain_db": -6})")["ok"]);
    window.toPrevious (1);
    EXPECT_EQ (window.saved(), std::make_pair (-6.0, 0.0));

    // A change made in the window at Previous: the comparison lets go, and the project is the rack as it sounds.
    ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"pan": -0.25})")["ok"]);
    window.rack->getSession().checkPublishedHold();
    EXPECT_EQ (window.saved(), std::make_pair (0.0, -0.25));
}

TEST (RackWindowCompare, AChangeFromOutsideTheWindowAtPreviousLandsOnCurrentAndKeepsTheHistory)
{
    for (const bool fromHub : { false, true })
    {
        SCOPED_TRACE (fromHub ? "through the hub" : "from the chat");
        WindowOverRack window;
        ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"output_gain_db": -6})")["ok"]);
        ASSERT_TRUE ((bool) window.tool ("chain_edit", R"({"pan": 0.5})")["ok"]);
        window.toPrevious (2);

        // A read leaves the comparison alone; a change puts the rack back on Current first.
        juce::var answer;
        const auto call = [&] (const char* tool, const char* json)
        {
            auto reply = [&answer] (const juce::var& result) { answer = result; };
            if (fromHub)
                window.rack->handleHubToolCall (tool, args (json), reply, [] { return true; });
            else
                window.rack->handleChatToolCall (tool, args (json), reply, [] { return true; });
        };
        call ("chain_state", "{}");
        ASSERT_TRUE ((bool) answer["ok"]);
        EXPECT_EQ (window.gain(), 0.0f);

        call ("chain_edit", R"({"output_gain_db": -3})");
        ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
        EXPECT_EQ (window.gain(), -3.0f);
        EXPECT_EQ (window.pan(), 0.5f);
        EXPECT_EQ (window.saved(), std::make_pair (-3.0, 0.5));

        // Nothing of the history was lost: undo goes back through Current's steps.
        ASSERT_TRUE ((bool) window.tool ("undo", "{}")["ok"]);
        EXPECT_EQ (window.gain(), -6.0f);
        EXPECT_EQ (window.pan(), 0.5f);
        ASSERT_TRUE ((bool) window.tool ("undo", "{}")["ok"]);
        EXPECT_EQ (window.pan(), 0.0f);

        // The window closing afterwards redoes nothing more.
        window.editor.reset();
        EXPECT_EQ (window.gain(), -6.0f);
        EXPECT_EQ (window.pan(), 0.0f);
    }
}
} // namespace morlex
