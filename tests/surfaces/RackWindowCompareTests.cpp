/*
 * Drives a rack through its window's native functions and checks what closing the window does to
 * the rack. WindowOverRack makes a rack and an editor over it, edits and undoes through the native
 * "call", and reads gain and pan from the rack itself. The undos come between two "compareDuck"
 * calls, and the editor is then destroyed. One test expects the undone edits back, the other
 * expects the rack left as it stands.
 */
#include "rack/ProcessorScene.h"
#include "surfaces/RackEditor.h"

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

    // The result lands in a local, so a function must complete before it returns. A name that
    // matches no entry gives a void var, which reads as false in the callers' checks.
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
        // Read afresh in each round, because the first undo changes which step the next one has to
        // name.
        step.getDynamicObject()->setProperty ("expect_step", window.undoStep());
        ASSERT_TRUE ((bool) window.native ("call", { juce::var ("undo"), step })["ok"]);
    }
    window.native ("compareDuck", { false });
    ASSERT_EQ (window.gain(), 0.0f);
    ASSERT_EQ (window.pan(), 0.0f);

    // Destroying the editor stands for closing the window. The rack is owned separately, so gain()
    // and pan() can still be read.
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
    // In the first row the gain must stay at 0 and the pan at -0.25: putting the -6 dB back would
    // overwrite the later edit. In the second the undo runs without a dip.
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
} // namespace morlex
