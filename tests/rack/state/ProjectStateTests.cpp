/*
 * Covers a whole session on its way to bytes and back: the rack, its output settings, the instance
 * name, the track and the conversation. A scene stands in for the host, saving to JSON bytes,
 * restoring from them and recording what the restore hands back. The rule behind most tests is
 * that restored bytes are returned exactly as they came until the rack is edited, even when the
 * restore failed. Tests that want to see freshly written JSON therefore make an edit before they
 * save. The last test drives the periodic check, which decides when a changing rack is captured
 * again.
 */
#include "rack/state/ProjectState.h"

#include "support/LogCapture.h"
#include "support/PluginDescriptions.h"
#include "support/ScratchSpace.h"
#include "SessionScene.h"
#include "rack/state/SlotJson.h"

namespace morlex
{
using test::SessionScene;
using test::StateFixtureCalls;

namespace
{
// Text that cannot be parsed gives a void var, so the lookups made on it give void values and the
// comparisons fail.
juce::var parse (const juce::MemoryBlock& bytes)
{
    return juce::JSON::parse (SessionScene::text (bytes));
}

// Written on one line, ready to be joined into the slot list below.
juce::String slotText (const juce::PluginDescription& description)
{
    return juce::JSON::toString (rackSlotToJson (description), true);
}

// Slots and the extra text are pasted in as raw JSON. The extra part lands between the closing
// bracket of the list and the final brace, so it must be empty or start with a comma, as in ",
// \"x\": 1".
juce::String stateWithSlots (const juce::StringArray& slots, const juce::String& extra = {})
{
    return R"({"version": 1, "name": "session", "output_gain_db": 0, "pan": 0, "slots": [)"
           + slots.joinIntoString (",") + "]" + extra + "}";
}
} // namespace

TEST (ProjectState, ASavedRackRestoresInAnotherInstanceAndIsHandedBackByteForByte)
{
    SessionScene source;
    source.add (fixtures::kFxGain);
    source.add (fixtures::kFxState);
    source.add (fixtures::kFxLatency);
    // This plug-in may not be installed, so the rack has three or four slots. The status check
    // below uses the chain's size instead of a fixed number for that reason.
    const auto zam = test::systemPlugin ("ZamCompX2.vst3");
    if (zam.isNotEmpty())
        source.add (zam.toRawUTF8());
    source.parameter (0, "Gain").setValueNotifyingHost (0.6f);
    source.parameter (1, "Size").setValueNotifyingHost (64.0f / 65536.0f);
    source.chain.setPresetName (1, "Bright");
    source.chain.setBypass (2, true);
    source.chain.setOutputGainDb (-2.5f);
    source.chain.setOutputPan (0.25f);
    source.instanceName = "Drums";
    source.track = juce::JSON::parse (R"({"name": "Kick", "colour": "ff0000"})");

    const auto bytes = source.saved();
    // The size is asserted first because the next line reads the last byte. The saved text ends in
    // a zero byte.
    ASSERT_GT (bytes.getSize(), 1u);
    EXPECT_EQ (bytes[bytes.getSize() - 1], 0);
    const auto document = parse (bytes);
    EXPECT_EQ ((int) document["version"], 1);
    EXPECT_EQ (document["name"].toString(), "session");
    EXPECT_EQ (document["instance_name"].toString(), "Drums");
    EXPECT_EQ (document["track"]["name"].toString(), "Kick");
    EXPECT_FALSE (document.hasProperty ("conversation"));
    EXPECT_FALSE (SessionScene::text (bytes).containsChar ('\n'));

    SessionScene copy;
    copy.restore (bytes);
    EXPECT_EQ (copy.state->restoreStatus(), SessionState::done);
    EXPECT_EQ (copy.state->restoreStatusText(), "restored " + juce::String (source.chain.size()) + " slots");
    EXPECT_EQ (copy.instanceName, "Drums");
    EXPECT_EQ (copy.track["colour"].toString(), "ff0000");
    // The restore hook runs once, and gets a void conversation when none was saved.
    EXPECT_EQ (copy.restoredCount, 1);
    EXPECT_TRUE (copy.restoredConversation.isVoid());
    // With no problems to report, the status JSON is void rather than an object with an empty
    // list.
    EXPECT_TRUE (copy.state->restoreStatusJson().isVoid());

    // The copy has not been edited, so its save must equal the source's bytes, including the final
    // zero.
    EXPECT_EQ (copy.saved(), bytes);
    EXPECT_TRUE (test::sameAudio (copy.render(), source.render()));

    // A change is saved again; the copy's own save then restores once more unchanged.
    copy.parameter (0, "Gain").setValueNotifyingHost (0.2f);
    const auto changed = copy.saved();
    EXPECT_NE (changed, bytes);
    SessionScene third;
    third.restore (changed);
    EXPECT_EQ (third.saved(), changed);
}

// The settings are floats written as doubles. 0.1f is really 0.10000000149011612 and is cut to 15
// decimals, giving 0.100000001490116; -0.3f likewise gives -0.300000011920929.
TEST (ProjectState, OutputSettingsAreWrittenWithAtMostFifteenDecimals)
{
    SessionScene scene;
    scene.chain.setOutputPan (-0.3f);
    scene.chain.setOutputGainDb (0.1f);
    scene.state->rebuild (nullptr);
    const auto text = SessionScene::text (scene.saved());
    EXPECT_TRUE (text.contains ("\"output_gain_db\": 0.100000001490116, \"pan\": -0.300000011920929")) << text;
}

// Placeholders fill the rack, so no plug-in is loaded to reach the boundary: 8 slots are written
// as version 1 and 9 as version 2.
TEST (ProjectState, TheVersionFollowsTheSlotCount)
{
    for (const auto& [count, version] : { std::pair { 8, 1 }, std::pair { 9, 2 } })
    {
        SCOPED_TRACE (count);
        SessionScene scene;
        for (int i = 0; i < count; ++i)
            scene.chain.insertSlot (scene.chain.makePlaceholder ({}, juce::var (i), "missing", false), 0);
        scene.state->rebuild (nullptr);
        EXPECT_EQ ((int) parse (scene.saved())["version"], version);
    }
}

TEST (ProjectState, ARestoreChecksTheDocumentBeforeItTouchesTheRack)
{
    // The document's own brace counts as one level, so 63 nested brackets make a depth of 64,
    // which is accepted, and 64 make 65, which is refused.
    const auto nested = [] (int depth) { return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth); };
    const juce::String notOurs = "state is not Halvardin JSON";

    // An empty error marks a document that must be accepted. A version given as the text "1"
    // passes, and so does version 2 with only three slots, though a rack of that size is written
    // as version 1.
    const struct { const char* name; juce::String text; juce::String error; } cases[] = {
        { "64 open brackets", stateWithSlots ({}, ", \"x\": " + nested (63)), "" },
        { "65 open brackets", stateWithSlots ({}, ", \"x\": " + nested (64)), notOurs },
        { "version 2 with three slots", R"({"version": 2, "slots": [1, 2, 3]})", "" },
        { "version as text", R"({"version": "1", "slots": []})", "" },
        { "version 3", R"({"version": 3, "slots": []})", "state was saved by a newer Halvardin (version 3)" },
        { "version 0", R"({"version": 0, "slots": []})", notOurs },
        { "no version", R"({"slots": []})", notOurs },
        { "not JSON", "Halvardin", notOurs },
        { "a list", "[1, 2]", notOurs },
        { "no slot list", R"({"version": 1, "slots": {}})", "state has no slot list" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SessionScene scene;
        // One loaded plug-in makes any tampering visible: after a refused document, its id must be
        // the only one in the chain.
        const auto kept = scene.add (fixtures::kFxGain);
        // Has to exist before the restore, since it is the restore that logs the error.
        const test::LogCapture log;
        const auto bytes = SessionScene::bytesOf (c.text);
        scene.restore (bytes);

        if (c.error.isEmpty())
        {
            EXPECT_EQ (scene.state->restoreStatus(), SessionState::done);
            continue;
        }

        EXPECT_EQ (scene.state->restoreStatus(), SessionState::failed);
        EXPECT_EQ (scene.state->restoreStatusText(), "restore failed: " + c.error + " (saved state kept)");
        EXPECT_TRUE (log.lines().contains ("[Halvardin] project restore: " + c.error));
        // A refused document leaves the rack alone, is handed back unchanged on the next save, and
        // does not reach the restore hook.
        EXPECT_EQ (scene.chain.instanceIds(), std::vector<std::uint64_t> { kept });
        EXPECT_EQ (scene.saved(), bytes);
        EXPECT_EQ (scene.restoredCount, 0);
    }
}

TEST (ProjectState, AMissingPluginIsKeptAsAPlaceholderAndWrittenBackUnchanged)
{
    juce::PluginDescription absent = test::RackStateScene::description (fixtures::kFxGain);
    absent.name = "Absent";
    absent.fileOrIdentifier = "/nowhere/Absent.vst3";
    SlotJsonParts parts;
    parts.presetName = "Loud";
    parts.presetEdited = true;
    parts.bypassed = true;
    auto absentSlot = rackSlotToJson (absent, parts);
    absentSlot.getDynamicObject()->setProperty ("state_b64", "3.ABCD");
    // A member this code has no use for, added to show that the slot is written back from its own
    // JSON and not rebuilt from known fields.
    absentSlot.getDynamicObject()->setProperty ("future_member", juce::JSON::parse ("[1, {\"a\": 2}]"));

    // Saved by an instance that had the plug-in: the placeholder stands for it there.
    SessionScene source;
    source.add (fixtures::kFxGain);
    // As the later checks on slot 1 show, the placeholder goes in after FxGain; the 0 is not its
    // position.
    source.chain.insertSlot (source.chain.makePlaceholder (absent, absentSlot, "", false), 0);
    const auto bytes = source.saved();

    SessionScene scene;
    scene.restore (bytes);
    EXPECT_EQ (scene.state->restoreStatus(), SessionState::done);
    // The count of restored slots includes the placeholder, so one loaded plug-in and one missing
    // one give 2.
    EXPECT_EQ (scene.state->restoreStatusText(), "restored 2 slots; 1 plugin missing: Absent (kept)");
    EXPECT_TRUE (scene.chain.slotInfos()[1].placeholder);
    EXPECT_EQ (scene.saved(), bytes);

    // Until now the save could simply return the host's bytes. This edit forces the document to be
    // written again from the chain, so the missing plug-in's slot has to come from the JSON its
    // placeholder keeps.
    scene.parameter (0, "Gain").setValueNotifyingHost (0.1f);
    const auto rewritten = parse (scene.saved());
    EXPECT_EQ (juce::JSON::toString (rewritten["slots"][1]), juce::JSON::toString (absentSlot));
    EXPECT_EQ ((int) rewritten["version"], 1);
}

TEST (ProjectState, ASlotWhoseSavedStateCannotBeDecodedIsKeptAsSavedInsteadOfLoadedAtDefaults)
{
    SessionScene scene;
    SlotJsonParts parts;
    parts.presetName = "Loud";
    auto damaged = rackSlotToJson (scene.description (fixtures::kFxGain), parts);
    const juce::StringArray states { "999.AB", "12", "x.ABCD" }; // more bytes than carried, no dot, no count
    for (const auto& state : states)
    {
        SCOPED_TRACE (state);
        // The object is changed in place, and the text is made from it just below, so each round's
        // bytes carry that round's state.
        damaged.getDynamicObject()->setProperty ("state_b64", state);
        const auto bytes = SessionScene::bytesOf (stateWithSlots ({ slotText (scene.description (fixtures::kFxGain)),
                                                                    juce::JSON::toString (damaged, true) }));
        scene.restore (bytes);
        const auto errors = scene.state->restoreStatusJson()["errors"];
        // Only slot 1 is damaged. Slot 0 loads normally, which is why a single error is expected
        // and why it names slot 1.
        ASSERT_EQ (errors.size(), 1);
        EXPECT_EQ (errors[0].toString(), "slot 1 (FxGain): its saved state cannot be decoded; the slot keeps it as it was saved");
        ASSERT_EQ (scene.chain.size(), 2);
        EXPECT_TRUE (scene.chain.slotInfos()[1].placeholder);
        // Nothing has been edited since the restore, so this first save still shows the slot as
        // the host supplied it.
        EXPECT_EQ (juce::JSON::toString (parse (scene.saved())["slots"][1]), juce::JSON::toString (damaged));

        // Saving after an edit elsewhere writes the slot back as the project held it.
        scene.parameter (0, "Gain").setValueNotifyingHost (0.3f);
        EXPECT_EQ (juce::JSON::toString (parse (scene.saved())["slots"][1]), juce::JSON::toString (damaged));
    }
}

TEST (ProjectState, TheStatusCountsMissingHeldAndOtherProblems)
{
    SessionScene scene;
    // A non-empty answer holds the plug-in back, so FxLatency is counted as held and not as
    // missing.
    scene.chain.setLoadGate ([] (const juce::PluginDescription& d) { return d.name == "FxLatency" ? "held back" : ""; });
    const auto absent = test::vst3Description ("Absent", "/nowhere/Absent.vst3");

    // Three slots here and 14 more below make 17, one above the limit of 16. Of the three errors,
    // one is the missing plug-in, one the held one, and the dropped 17th slot is the "other
    // error".
    juce::StringArray slots { slotText (scene.description (fixtures::kFxGain)), slotText (absent),
                              slotText (scene.description (fixtures::kFxLatency)) };
    for (int i = 0; i < 14; ++i)
        slots.add (slotText (scene.description (fixtures::kFxGain))); // the 17th is dropped
    scene.restore (SessionScene::bytesOf (stateWithSlots (slots)));

    EXPECT_EQ (scene.state->restoreStatusText(),
               "restored 16 slots; 1 plugin missing: Absent (kept); 1 plugin held: FxLatency; 1 other error");
    const auto json = scene.state->restoreStatusJson();
    EXPECT_EQ (json["status"].toString(), "done");
    EXPECT_EQ (json["errors"].size(), 3);
}

TEST (ProjectState, TheConversationIsSplicedInAndHandedBackOnRestore)
{
    SessionScene source;
    // The message text contains braces, which must come through as ordinary characters when the
    // conversation is joined to the document.
    const auto conversation = juce::JSON::parse (R"({"messages": [{"role": "user", "text": "more {air}"}]})");
    EXPECT_TRUE (source.state->setConversation (conversation));
    const auto bytes = source.saved();
    // The conversation is the last member, placed just before the document's closing brace.
    EXPECT_TRUE (SessionScene::text (bytes).endsWith (",\"conversation\":" + juce::JSON::toString (conversation, true) + "}"));

    SessionScene copy;
    copy.restore (bytes);
    EXPECT_EQ (juce::JSON::toString (copy.restoredConversation), juce::JSON::toString (conversation));
    EXPECT_EQ (copy.saved(), bytes);

    // A state without a conversation hands the hook nothing and writes none.
    SessionScene plain;
    plain.restore (SessionScene::bytesOf (stateWithSlots ({})));
    EXPECT_TRUE (plain.restoredConversation.isVoid());
    // Forces a newly written document; without an edit the save would return the restored bytes
    // and prove nothing about what is written.
    plain.chain.setOutputGainDb (1.0f);
    EXPECT_FALSE (parse (plain.saved()).hasProperty ("conversation"));
}

TEST (ProjectState, SafeModeFramesTheSlotsEvenWhenAPluginThrows)
{
    SessionScene scene;
    const auto replaced = scene.add (fixtures::kFxGain);
    // The second argument asks for safe mode. It is switched on before the slots are handled and
    // off afterwards, which the scene records as true, then false.
    scene.restore (SessionScene::bytesOf (stateWithSlots ({})), true);
    EXPECT_EQ (scene.safeModeCalls, juce::Array<bool> ({ true, false }));
    EXPECT_TRUE (scene.chain.instanceIds().empty()) << "the empty state replaced the rack";

    // The return type is spelled out because a lambda that only throws would otherwise return void
    // and not fit as a gate. The exception takes the place of a plug-in that throws while it is
    // loaded.
    scene.chain.setLoadGate ([] (const juce::PluginDescription&) -> juce::String { throw std::runtime_error ("gate broke"); });
    // Drops the pair recorded by the first restore, so the next check sees only the calls of the
    // failing one.
    scene.safeModeCalls.clear();
    scene.add (fixtures::kFxGain);
    const auto before = scene.chain.instanceIds();
    scene.restore (SessionScene::bytesOf (stateWithSlots ({ slotText (scene.description (fixtures::kFxState)) })), true);

    EXPECT_EQ (scene.safeModeCalls, juce::Array<bool> ({ true, false }));
    EXPECT_EQ (scene.state->restoreStatusText(), "restore failed: a plugin threw while the project was restored: gate broke (saved state kept)");
    // The failed restore keeps the rack built after the first one, which it never touched.
    EXPECT_EQ (scene.chain.instanceIds(), before);
    ASSERT_EQ (before.size(), 1u);
    // Ids grow and are not reused, so the plug-in added after the first restore has a higher one
    // than the plug-in it replaced.
    EXPECT_GT (before[0], replaced);
}

TEST (ProjectState, AFailedRestoreKeepsTheHostsBytesUntilTheRackIsChanged)
{
    SessionScene scene;
    scene.add (fixtures::kFxGain);
    const auto newer = SessionScene::bytesOf (R"({"version": 3, "slots": [{"plugin": "from the future"}]})");
    scene.restore (newer);
    ASSERT_EQ (scene.state->restoreStatus(), SessionState::failed);

    // Saving, the timer and a rename of the rack must not put this rack over the project's slots.
    scene.instanceName = "Renamed";
    // While the bytes of a failed restore are being kept, a rebuild yields null instead of a new
    // document.
    EXPECT_EQ (scene.state->rebuild (nullptr), nullptr);
    scene.state->periodicCheck (juce::Time::getMillisecondCounter());
    scene.state->refreshNow();
    EXPECT_EQ (scene.saved(), newer);

    // An edit to the chain itself ends the protection. From here the rack's single slot replaces
    // the project's list, and the earlier rename is written along with it.
    scene.chain.setBypass (0, true);
    EXPECT_NE (scene.state->rebuild (nullptr), nullptr);
    const auto rebuilt = parse (scene.saved());
    EXPECT_EQ (rebuilt["instance_name"].toString(), "Renamed");
    EXPECT_EQ (rebuilt["slots"].size(), 1);
}

TEST (ProjectState, OnlyATextOrANumberNamesARestoredRack)
{
    // A text is taken as it is, even when empty, and the number 7 becomes "7". An object, a list,
    // null or a missing member gives "Rack".
    const std::pair<const char*, const char*> cases[] = {
        { R"(, "instance_name": "Drums")", "Drums" },
        { R"(, "instance_name": "")", "" },
        { R"(, "instance_name": 7)", "7" },
        { R"(, "instance_name": {"a": 1})", "Rack" },
        { R"(, "instance_name": ["Drums"])", "Rack" },
        { R"(, "instance_name": null)", "Rack" },
        { "", "Rack" },
    };
    for (const auto& [member, name] : cases)
    {
        SCOPED_TRACE (member);
        SessionScene scene;
        // Differs from every expected name, so a restore that left the old name in place would
        // fail.
        scene.instanceName = "before";
        scene.restore (SessionScene::bytesOf (stateWithSlots ({}, member)));
        ASSERT_EQ (scene.state->restoreStatus(), SessionState::done);
        EXPECT_EQ (scene.instanceName, name);
    }

    // The host's bytes are checked UTF-8: a surrogate or an overlong slash is no character.
    SessionScene scene;
    // The escapes sit in a literal of their own because a raw string would keep them as plain
    // text. They are two invalid three-byte sequences, and each of the six bytes becomes one
    // replacement character.
    const std::string broken = R"({"version": 1, "slots": [], "instance_name": "a)" "\xed\xa0\x80\xe0\x80\xaf" R"("})";
    // The bytes go in directly instead of through a juce::String. Their size leaves out the
    // terminating zero, and the restore accepts them without it.
    scene.restore (juce::MemoryBlock (broken.data(), broken.size()));
    ASSERT_EQ (scene.state->restoreStatus(), SessionState::done);
    EXPECT_EQ (scene.instanceName, "a" + juce::String::repeatedString (juce::String::charToString (0xfffd), 6));
}

TEST (ProjectState, NoHandEditRecordedBeforeARestoreSurvivesIt)
{
    SessionScene scene;
    const auto id = scene.add (fixtures::kFxGain);
    // Records a finished gesture on a slot that the empty state below removes. Nothing may be
    // reported afterwards, even for a time five seconds ahead.
    scene.chain.getManualEdits().gestureEnded (id);
    scene.restore (SessionScene::bytesOf (stateWithSlots ({})));
    EXPECT_FALSE (scene.chain.getManualEdits().takeReportedEdit (false, juce::Time::getMillisecondCounter() + 5000).has_value());
}

TEST (ProjectState, AChangingRackIsSavedWhenFirstSeenThenEveryThirtySecondsAndOnceSettled)
{
    SessionScene scene;
    scene.add (fixtures::kFxState);
    scene.state->rebuild (nullptr);

    // The first change seen builds at 5000. Those at 10000 and 30000 fall inside the next 30
    // seconds, and 35000 is exactly 30 seconds on, so it builds. The change at 40000 has to wait,
    // but at 45000 nothing has moved since the last tick, so the settled rack is built early.
    // After that there is nothing left to save.
    const struct { std::uint32_t at; bool change; bool builds; } ticks[] = {
        { 5000, true, true }, { 10000, true, false }, { 30000, true, false }, { 35000, true, true },
        { 40000, true, false }, { 45000, false, true }, { 50000, false, false }, { 55000, false, false },
    };

    float value = 0.1f;
    for (const auto& tick : ticks)
    {
        SCOPED_TRACE ((int) tick.at);
        // The value grows on each changing tick, so every such tick is a real change and not a
        // repeat.
        if (tick.change)
            scene.parameter (0, "Gain").setValueNotifyingHost (value += 0.01f);
        StateFixtureCalls::reset();
        // The time is passed in, so the test covers 55 seconds without waiting. A read of the
        // fixture's state is the sign that a document was built.
        scene.state->periodicCheck (tick.at);
        EXPECT_EQ (StateFixtureCalls::gets() > 0, tick.builds);
    }
}
} // namespace morlex
