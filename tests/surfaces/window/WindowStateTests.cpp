/*
 * Checks the state document that the bridge builds for the window: which members it has, their
 * order, their defaults and when the conversation is left out. The first two tests fill or omit
 * the bridge's hooks, ask a test scene for its state and compare names and JSON text. The last
 * calls the chat rule directly with different kinds of "revision already shown".
 */
#include "BridgeScene.h"
#include "surfaces/window/WindowState.h"
#include "support/MemberNames.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
// Text that is not valid JSON gives a void value, not an error, so a typo in a literal shows up as
// a missing or default member.
juce::var parse (const char* text) { return juce::JSON::parse (juce::String (text)); }

using test::memberNames;

} // namespace

TEST (WindowState, EveryHookFeedsItsMemberInTheDocumentsOrder)
{
    juce::String restoreLine = "2 plugins could not be loaded";
    UiBridge::Hooks hooks;
    hooks.rackName = [] { return juce::String ("Drums"); };
    hooks.identity = [] { return parse (R"({"name": "Kick", "colour": "#ff8800"})"); };
    hooks.inputPeakDb = [] { return -6.5f; };
    hooks.outputPeakDb = [] { return -120.0f; };
    hooks.hubStatus = [] { return parse (R"({"running": true, "port": 41400, "problem": null})"); };
    // Captured by reference, so the change at the end of the test reaches the bridge without
    // building a new scene.
    hooks.restoreSummary = [&] { return restoreLine; };
    hooks.activity = [] { return parse (R"([{"seq": 1, "tool": "chain_edit", "label": "gain -3 dB"}])"); };
    // The second id has its top bit set and needs more than the 53 bits a double holds exactly, so
    // a detour through a double or a signed range check would change it.
    hooks.openEditorWindows = [] { return std::vector<std::uint64_t> { 7, 0xfedcba9876543210ull }; };
    hooks.chatState = [] { return parse (R"({"available": true, "busy": false, "rev": 4, "messages": []})"); };
    test::BridgeScene scene (hooks);

    const auto state = scene.bridge->state (-1);
    // The list is compared in order, so a member that moves fails as well as one that is missing.
    // For "link" this is the only check.
    EXPECT_EQ (memberNames (state), juce::StringArray ({ "name", "max_slots", "track", "chain", "can_undo", "slot_uids",
                                                         "meters", "link", "restore", "activity", "chat", "open_editors" }));
    EXPECT_EQ (test::jsonText (state["meters"]), R"({"in_peak_db": -6.5, "out_peak_db": -120.0})");
    EXPECT_EQ (state["track"]["name"].toString(), "Kick");
    EXPECT_EQ (state["restore"].toString(), restoreLine);
    EXPECT_EQ (test::jsonText (state["slot_uids"]), "[]");
    // Instance ids travel as 64-bit integers, bit for bit.
    EXPECT_EQ ((juce::uint64) (juce::int64) state["open_editors"][1], 0xfedcba9876543210ull);
    EXPECT_EQ (state["activity"][0]["label"].toString(), "gain -3 dB");
    EXPECT_EQ (state["chat"]["rev"], juce::var (4));
    EXPECT_TRUE (state["chat"].hasProperty ("messages"));

    // The restore line is there only while it says something.
    restoreLine = {};
    // An empty line removes the member altogether; it does not travel as an empty string.
    EXPECT_FALSE (scene.bridge->state (-1).hasProperty ("restore"));
}

// "track", "link" and "restore" are left out when nothing feeds them, while the other members stay
// with an empty or resting value, such as -120 dB for both peaks.
TEST (WindowState, WithoutHooksTheDocumentHoldsItsDefaults)
{
    test::BridgeScene scene;
    const auto state = scene.bridge->state (-1);
    EXPECT_EQ (memberNames (state), juce::StringArray ({ "name", "max_slots", "chain", "can_undo", "slot_uids", "meters",
                                                         "activity", "chat", "open_editors" }));
    // The whole text is compared, so order and number format count too. The chain comes from the
    // scene's own tools, which keeps this test independent of the chain's layout.
    EXPECT_EQ (test::jsonText (state),
               R"({"name": "", "max_slots": 16, "chain": )" + test::jsonText (scene.tools->chainState())
               + R"(, "can_undo": false, "slot_uids": [], )"
               R"("meters": {"in_peak_db": -120.0, "out_peak_db": -120.0}, "activity": [], )"
               R"("chat": {"available": false, "busy": false, "messages": []}, "open_editors": []})");

    // A hook that is set but returns void counts as having no track: the member is absent, not
    // null.
    UiBridge::Hooks voidTrack;
    voidTrack.identity = [] { return juce::var(); };
    test::BridgeScene noTrack (voidTrack);
    EXPECT_FALSE (noTrack.bridge->state (-1).hasProperty ("track"));
}

// When the revision matches, only "rev" and "unchanged" travel; the other members, "available" and
// "busy" included, are dropped along with the messages.
TEST (WindowState, TheConversationTravelsOnlyWhenItsRevisionMoved)
{
    const auto chat = parse (R"({"available": true, "busy": true, "rev": 12, "messages": [{"role": "user"}]})");
    struct Case
    {
        const char* name;
        juce::var shown;
        bool unchanged;
    };
    // The chat is at revision 12. Any numeric type holding 12 matches, since a number may arrive
    // as int, int64 or double. The text "12" does not, although a JUCE var would convert it to 12,
    // so the kind of value matters as well as its worth.
    const Case cases[] = {
        { "first poll", juce::var (-1), false },
        { "same rev as int", juce::var (12), true },
        { "same rev as int64", juce::var ((juce::int64) 12), true },
        { "same rev as double", juce::var (12.0), true },
        { "older rev", juce::var (11), false },
        { "rev as text", juce::var ("12"), false },
        { "void", juce::var(), false },
        { "bool", juce::var (true), false },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        const auto member = WindowState::chatMember (chat, row.shown);
        EXPECT_EQ (test::jsonText (member), row.unchanged ? juce::String (R"({"rev": 12, "unchanged": true})")
                                                          : test::jsonText (chat));
    }

    // A chat state without a revision always travels whole.
    const auto noRev = parse (R"({"available": true, "busy": false, "messages": []})");
    // The shown revision is 0 here, so a missing revision must not be read as 0 and taken for a
    // match.
    EXPECT_EQ (test::jsonText (WindowState::chatMember (noRev, 0)), test::jsonText (noRev));
    // A void chat gives the default document even though a revision was shown before.
    EXPECT_EQ (test::jsonText (WindowState::chatMember (juce::var(), 12)),
               R"({"available": false, "busy": false, "messages": []})");
}
} // namespace morlex
