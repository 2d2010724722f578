/*
 * Auditions presets of one slot on captured sound and checks the comparison figures, the refusals
 * and that the live slot stays as it was. A rack is loaded with a plug-in and played first, since
 * the audition renders what the capture holds. The tool is reached as a queued call, as a
 * synchronous call on the dispatcher, and with a callback whose answer comes later, which leaves
 * room to change, cancel or close the rack in between. Rendering uses the renderer's own copy of
 * the chain, so measures taken after an audition show whether that copy was put back.
 */
#include "FixturePaths.h"
#include "agent/ToolResult.h"
#include "agent/PlayingRack.h"
#include "agent/tools/AuditionFigures.h"

#include "platform/JsonText.h"

#include <algorithm>
#include <map>

namespace morlex
{
using test::PlayingRack;

namespace
{
float noise (juce::int64 i, int c) { return PlayingRack::noise (i, c, 0.2f); }

juce::String text (const juce::var& value) { return toJsonText (value); }

/** Every figure of an entry's comparison within 0.15 dB of the same level change everywhere. */
void expectLevelChange (const juce::var& entry, double dB)
{
    // ASSERT_TRUE returns from this helper only, not from the calling test, so the checks of later
    // entries still run.
    const auto& figures = entry["against_now"];
    ASSERT_TRUE (figures.isObject()) << text (entry);
    EXPECT_NEAR ((double) figures["level_db"], dB, 0.15) << text (entry);
    // A tone region is counted relative to the level change, so an even change of level leaves the
    // regions near 0.
    for (const auto& region : figures["tone_db"].getDynamicObject()->getProperties())
        EXPECT_NEAR ((double) region.value, 0.0, 0.15) << region.name.toString() << " " << text (entry);
    EXPECT_NEAR ((double) figures["crest_db"], 0.0, 0.15) << text (entry);
    EXPECT_NEAR ((double) figures["width_db"], 0.0, 0.15) << text (entry);
}
} // namespace

TEST (Audition, PresetsOfEachFixtureFormatAreHeardOnTheCaptureWhileTheSlotStaysAsItWas)
{
    // The fixtures scale their audio by twice their Gain; their programs set it to 0.25
    // (Warm, -6 dB), 0.5 (Bright, unchanged) and 1.0 (Dark, +6 dB); the slot is at 0.5.
    for (const auto* bundle : { fixtures::kFxFfbs, fixtures::kFxBank, fixtures::kFxXpst })
    {
        SCOPED_TRACE (bundle);
        PlayingRack playing (noise);
        ASSERT_TRUE (playing.load (bundle));
        playing.play (3.0);
        const auto stateBefore = playing.stateOf (0);
        const auto presetBefore = playing.rack->getChain().slotInfos()[0].presetName;
        // Nothing is played between this measure and the one at the end, so a difference between
        // the two would come from the chain they are heard through, not from the input.
        const auto captureBefore = playing.call ("measure", R"({"of": "capture", "classify": false})")["result"];

        // Warm scales by 2 * 0.25 = 0.5, which is 20 log10 (0.5) = -6.02 dB, and Dark by 2 * 1.0 =
        // 2, which is +6.02 dB. The odd capitals show that names match without regard to case, and
        // Cold shows that an unknown name costs its own entry but not the rest.
        const auto answer = playing.call ("audition_presets", R"({"slot": 0, "presets": ["warm", "Cold", "Bright", "DARK"]})");
        ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
        const auto result = answer["result"];
        EXPECT_EQ ((int) result["slot"], 0);
        EXPECT_EQ (result["plugin"].toString(), playing.rack->getChain().slotInfos()[0].description.name);
        EXPECT_DOUBLE_EQ ((double) result["rendered_s"], 3.0);
        EXPECT_EQ (result["note"].toString(), "Heard on the capture through the whole chain with only this slot's preset "
                                              "changed; the rack itself is unchanged.");
        EXPECT_EQ ((juce::int64) result["revision"], playing.tools().getRevision());

        const auto& presets = result["presets"];
        ASSERT_EQ (presets.size(), 4) << text (presets);
        // The entry carries the name as it was asked for, not as the plug-in spells it.
        EXPECT_EQ (presets[0]["preset"].toString(), "warm");
        expectLevelChange (presets[0], -6.0);
        EXPECT_EQ (text (presets[1]), R"({"preset": "Cold", "error": "no such preset"})");
        expectLevelChange (presets[2], 0.0);
        EXPECT_EQ (text (presets[2]["against_now"]["level_db"]), "0.0"); // the same sound, sample for sample
        expectLevelChange (presets[3], 6.0);

        // The live slot never heard a preset: its state and preset are as they were, and the
        // next capture hears the chain as it is, not the last preset the renderer's copy held.
        EXPECT_TRUE (playing.stateOf (0) == stateBefore);
        EXPECT_EQ (playing.rack->getChain().slotInfos()[0].presetName, presetBefore);
        const auto captureAfter = playing.call ("measure", R"({"of": "capture", "classify": false})")["result"];
        EXPECT_EQ (text (captureAfter["output"]["lufs_i"]), text (captureBefore["output"]["lufs_i"]));
    }
}

// Runs one audition straight on the dispatcher and then ten refusals by both routes. The state
// noted at the start is compared once at the very end, so it covers the audition as well as the
// refusals.
TEST (Audition, TheSynchronousCallHearsTheSameAndEveryRefusalLeavesTheSlotAlone)
{
    PlayingRack playing (noise);
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
    playing.play (3.0);
    const auto stateBefore = playing.stateOf (0);

    const auto answer = playing.tools().call ("audition_presets", juce::JSON::parse (R"({"slot": 0, "presets": ["Dark"]})"));
    ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
    expectLevelChange (answer["result"]["presets"][0], 6.0);
    EXPECT_EQ ((juce::int64) answer["result"]["revision"], playing.tools().getRevision());
    const auto after = playing.tools().call ("measure", juce::JSON::parse (R"({"of": "capture", "seconds": 3})"))["result"];
    // The slot's Gain of 0.5 scales by 2 * 0.5 = 1, so output and input loudness agree; a copy
    // left on Dark would read about 6 dB more at the output.
    EXPECT_NEAR ((double) after["output"]["lufs_i"], (double) after["input"]["lufs_i"], 0.1); // the slot at unity again

    const auto seconds = juce::String ("seconds must be a whole number of seconds between 1 and 30");
    struct Case
    {
        const char* args;
        juce::String error;
    };
    // The slot has to be a whole number, so 1.5 is refused and not cut down to 1. The bad seconds
    // and capture_id come with a good slot and a good preset, so nothing else can cause their
    // messages.
    const Case cases[] = {
        { R"({"presets": ["Dark"]})", "slot is required and must be 0 or greater" },
        { R"({"slot": -1, "presets": ["Dark"]})", "slot is required and must be 0 or greater" },
        { R"({"slot": 1.5, "presets": ["Dark"]})", "slot is required and must be 0 or greater" },
        { R"({"slot": 3, "presets": ["Dark"]})", "no plugin in slot 3" },
        { R"({"slot": 0})", "presets takes 1 to 4 preset names" },
        { R"({"slot": 0, "presets": []})", "presets takes 1 to 4 preset names" },
        { R"({"slot": 0, "presets": "Dark"})", "presets takes 1 to 4 preset names" },
        { R"({"slot": 0, "presets": ["a", "b", "c", "d", "e"]})", "presets takes 1 to 4 preset names" },
        { R"({"slot": 0, "presets": ["Dark"], "seconds": 40})", seconds },
        { R"({"slot": 0, "presets": ["Dark"], "capture_id": "cap-9-1"})",
          "unknown or expired capture_id \"cap-9-1\": the rack keeps the last 4; measure {of: \"capture\", freeze: true} freezes what it holds now" },
    };
    for (const auto queued : { true, false })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (queued ? "queued " : "synchronous ") + c.args);
            const auto args = juce::JSON::parse (c.args);
            const auto refused = queued ? playing.callWith ("audition_presets", args) : playing.tools().call ("audition_presets", args);
            EXPECT_EQ (text (refused), text (ToolResult::error (c.error)));
        }
    EXPECT_TRUE (playing.stateOf (0) == stateBefore);
}

TEST (Audition, TheAnswerCarriesTheRevisionWhenItIsGivenAndASlotThatWentAwayStopsIt)
{
    PlayingRack playing (noise);
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
    playing.play (3.0);
    const auto args = juce::JSON::parse (R"({"slot": 0, "presets": ["Warm", "Dark"]})");

    // The rack moves on while the presets are heard: the answer carries the revision it was given at.
    juce::var answer;
    playing.rack->handleChatToolCall ("audition_presets", args, [&] (const juce::var& a) { answer = a; }, {});
    // Shows that the call came back before its answer, so the pan edit is asked for while the
    // audition is pending.
    ASSERT_TRUE (answer.isVoid());
    // A pan change leaves the slot's plug-in in place, so the audition runs on to its answer; the
    // unload further down takes the plug-in away and ends it with an error.
    ASSERT_TRUE ((bool) playing.call ("chain_edit", R"({"pan": -0.5})")["ok"]);
    ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 60000));
    ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
    EXPECT_EQ ((juce::int64) answer["result"]["revision"], playing.tools().getRevision());
    EXPECT_EQ (answer["result"]["presets"].size(), 2);

    // The slot's plug-in goes while its base renders: the audition stops there.
    answer = juce::var();
    playing.rack->handleChatToolCall ("audition_presets", args, [&] (const juce::var& a) { answer = a; }, {});
    ASSERT_TRUE ((bool) playing.call ("chain_edit", R"({"unload_slot": 0})")["ok"]);
    ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 60000));
    EXPECT_EQ (text (answer), text (ToolResult::error (
                                  "the rack changed while its presets were heard; call chain_state and audition again")));
}

TEST (Audition, EveryOrderHearsEachPresetAsAFreshRenderEvenWhereTheOutputGuardTrimsOne)
{
    // Noise peaking at 1.2 passes the slot at 0.5 (unity) untouched; Dark doubles it to 2.4,
    // above +6 dBFS and far above its input, so the renderer's output guard trims that render.
    PlayingRack playing ([] (juce::int64 i, int c) { return PlayingRack::noise (i, c, 1.2f); });
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
    playing.play (3.0);
    const auto capture = [&] { return playing.call ("measure", R"({"of": "capture", "classify": false})")["result"]; };
    const auto before = capture();
    // The base has to be free of a trim, or the figures for Warm and Bright would be taken against
    // a lowered level.
    EXPECT_FALSE (before.hasProperty ("guard")) << text (before);

    // Dark comes first, second and last, so an effect of its trim on a later render would show up
    // in Warm or Bright.
    const juce::StringArray orders[] = { { "Dark", "Warm", "Bright" }, { "Warm", "Dark", "Bright" }, { "Bright", "Warm", "Dark" } };
    std::map<juce::String, juce::String> first;
    for (const auto& order : orders)
    {
        SCOPED_TRACE (order.joinIntoString (", "));
        const auto answer = playing.call ("audition_presets", "{\"slot\": 0, \"presets\": " + text (order) + "}");
        ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
        EXPECT_FALSE (answer["result"].hasProperty ("guard")) << "the chain as it is was not trimmed";
        for (const auto& entry : *answer["result"]["presets"].getArray())
        {
            const auto name = entry["preset"].toString();
            const auto& guard = entry["guard"];
            EXPECT_EQ (guard.isObject(), name == "Dark") << text (entry);
            if (name == "Dark")
            {
                // 2.4 brought to -1 dBFS: 20 log10 (2.4 / 0.8912509) = 8.6 dB
                EXPECT_NEAR ((double) guard["trim_db"], 8.6, 0.15) << text (entry);
                EXPECT_DOUBLE_EQ ((double) guard["from_s"], 0.0) << text (entry);
            }
            else
                expectLevelChange (entry, name == "Warm" ? -6.0 : 0.0);
            // The first order fills the map and so agrees with itself; the second and third have
            // to repeat its entries to the letter.
            if (first.count (name) == 0)
                first[name] = text (entry);
            EXPECT_EQ (text (entry), first[name]);
        }
        // The next capture hears the chain as it is, as before the audition.
        const auto after = capture();
        EXPECT_EQ (text (after["output"]["lufs_i"]), text (before["output"]["lufs_i"]));
        EXPECT_FALSE (after.hasProperty ("guard")) << text (after);
    }
}

TEST (AuditionLifetime, ACancelledOrClosedAuditionLeavesTheSlotAsItWas)
{
    PlayingRack playing (noise);
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
    playing.play (10.0);
    const auto stateBefore = playing.stateOf (0);
    const auto args = juce::JSON::parse (R"({"slot": 0, "presets": ["Warm", "Dark", "Init", "Bright"], "seconds": 10})");

    // The caller stops waiting in the middle of the audition.
    juce::var answer;
    // The predicate passed below holds its own share of this flag, so the flag stays valid however
    // long the rack keeps the predicate.
    auto waiting = std::make_shared<bool> (true);
    playing.rack->handleChatToolCall ("audition_presets", args, [&] (const juce::var& a) { answer = a; }, [waiting] { return *waiting; });
    *waiting = false;
    ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 60000));
    EXPECT_EQ (text (answer), text (ToolResult::error ("the capture measurement was cancelled: nobody is waiting for it any more")));
    EXPECT_TRUE (playing.stateOf (0) == stateBefore);

    // Once the cancelled render has stopped (a measure after it is answered), the rack closes
    // in the middle of the next audition: the slot is as it was up to the end.
    ASSERT_TRUE ((bool) playing.call ("measure", R"({"of": "capture", "seconds": 1})")["ok"]);
    answer = juce::var();
    juce::MemoryBlock stateAtClose;
    // A bare pointer into the rack's chain. The callback reads through it when the answer comes,
    // so the answer has to be given before the chain is destroyed.
    auto* instance = playing.rack->getChain().processorAt (0);
    playing.rack->handleChatToolCall ("audition_presets", args, [&] (const juce::var& a)
    {
        answer = a;
        // Reads the slot at the moment of the answer, since after the reset below there is no slot
        // left to ask.
        instance->getStateInformation (stateAtClose);
    }, {});
    playing.rack->releaseResources();
    // No pumping follows, so the answer has to be given by the time the rack is gone. The locals
    // the callback writes to are declared after playing and would be destroyed before it, so the
    // rack is closed here while they still exist.
    playing.rack.reset();
    EXPECT_EQ (text (answer), text (ToolResult::error ("the capture measurement was cancelled: the rack is closing")));
    EXPECT_TRUE (stateAtClose == stateBefore);
}
} // namespace morlex

namespace morlex
{
TEST (Audition, FactoryProgramsOfARealPluginReadAlikeInEitherOrderAndAsWhenReallyLoaded)
{
    const auto zam = test::systemPlugin ("ZamCompX2.vst3");
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";

    PlayingRack playing ([] (juce::int64 i, int) { return PlayingRack::sine (i, 220.0, 0.7f); });
    ASSERT_TRUE (playing.load (zam));
    playing.play (3.0);
    // Freezing gives the capture an id, and the auditions and measures below name it, so they all
    // hear the same input.
    const auto frozen = playing.call ("measure", R"({"of": "capture", "freeze": true, "classify": false})");
    ASSERT_TRUE ((bool) frozen["ok"]) << text (frozen);
    const auto id = frozen["result"]["capture_id"].toString();
    // The text in more has to begin with a comma, as it is joined on after capture_id. A refused
    // call is recorded by EXPECT_TRUE, and the test goes on with whatever result holds.
    const auto onFrozen = [&] (const juce::String& tool, const juce::String& more)
    {
        const auto answer = playing.call (tool, "{\"capture_id\": \"" + id + "\"" + more + "}");
        EXPECT_TRUE ((bool) answer["ok"]) << tool << more << ": " << text (answer);
        return answer["result"];
    };

    // The renderer's copy as the first capture left it: the audition puts its slot back by state.
    const auto* copy = playing.rack->getCaptureRenderer().copyChain();
    ASSERT_NE (copy, nullptr);
    const auto copyIds = copy->instanceIds();
    const auto* copyInstance = copy->processorAt (0);

    const juce::StringArray programs { "Zero", "PoppySnare", "VocalLeveller" };
    // Index 0 holds the figures heard in the listed order, index 1 those heard in reverse.
    std::map<juce::String, juce::String> heard[2];
    for (int order = 0; order < 2; ++order)
    {
        juce::StringArray names (programs);
        if (order == 1)
            std::reverse (names.begin(), names.end());
        const auto result = onFrozen ("audition_presets", ", \"slot\": 0, \"presets\": " + text (names));
        for (const auto& entry : *result["presets"].getArray())
        {
            EXPECT_TRUE (entry["against_now"].isObject()) << text (entry);
            heard[order][entry["preset"].toString()] = text (entry["against_now"]);
        }

        // The next capture loads no plug-in: the copy keeps its instances.
        onFrozen ("measure", ", \"of\": \"capture\", \"classify\": false");
        // Ends the test if the renderer has another chain by now, because copy might then point at
        // a destroyed one and must not be followed in the next lines.
        ASSERT_EQ (playing.rack->getCaptureRenderer().copyChain(), copy);
        EXPECT_EQ (copy->instanceIds(), copyIds);
        EXPECT_EQ (copy->processorAt (0), copyInstance);
    }
    for (const auto& name : programs)
        EXPECT_EQ (heard[0][name], heard[1][name]) << name;

    // Each figure is what the rack sounds like with that program really loaded.
    const auto base = onFrozen ("measure", ", \"of\": \"capture\", \"classify\": false");
    // The base was measured before a program was loaded for good, and the undo that ends a round
    // takes its load back, so the next program starts from the same slot.
    for (const auto& name : programs)
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE ((bool) playing.call ("load_preset", "{\"slot\": 0, \"preset\": \"" + name + "\"}")["ok"]);
        const auto live = auditionFigures (onFrozen ("measure", ", \"of\": \"capture\", \"classify\": false"), base);
        const auto auditioned = juce::JSON::parse (heard[0][name]);
        // Both sides are rounded to one decimal, so two nearly equal values can land one step
        // apart, such as 2.3 and 2.4; the extra 0.0001 covers floating-point error in that step.
        for (const auto* figure : { "level_db", "crest_db", "width_db", "true_peak_dbtp" })
            EXPECT_NEAR ((double) auditioned[figure], (double) live[figure], 0.1001) << figure;
        ASSERT_TRUE ((bool) playing.call ("undo")["ok"]);
    }
    // If the programs sounded alike, the comparison of the two orders would also pass with presets
    // that had no effect.
    EXPECT_NE (heard[0]["PoppySnare"], heard[0]["Zero"]);
}
} // namespace morlex
