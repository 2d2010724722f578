#include "FixturePaths.h"
#include "agent/ToolResult.h"
#include "agent/PlayingRack.h"

#include "platform/JsonText.h"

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
    const auto& figures = entry["against_now"];
    ASSERT_TRUE (figures.isObject()) << text (entry);
    EXPECT_NEAR ((double) figures["level_db"], dB, 0.15) << text (entry);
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
        const auto captureBefore = playing.call ("measure", R"({"of": "capture", "classify": false})")["result"];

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
    EXPECT_NEAR ((double) after["output"]["lufs_i"], (double) after["input"]["lufs_i"], 0.1); // the slot at unity again

    const auto seconds = juce::String ("seconds must be a whole number of seconds between 1 and 30");
    struct Case
    {
        const char* args;
        juce::String error;
    };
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
    ASSERT_TRUE (answer.isVoid());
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

TEST (AuditionLifetime, ACancelledOrClosedAuditionLeavesTheSlotAsItWas)
{
    PlayingRack playing (noise);
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
    playing.play (10.0);
    const auto stateBefore = playing.stateOf (0);
    const auto args = juce::JSON::parse (R"({"slot": 0, "presets": ["Warm", "Dark", "Init", "Bright"], "seconds": 10})");

    // The caller stops waiting in the middle of the audition.
    juce::var answer;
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
    auto* instance = playing.rack->getChain().processorAt (0);
    playing.rack->handleChatToolCall ("audition_presets", args, [&] (const juce::var& a)
    {
        answer = a;
        instance->getStateInformation (stateAtClose);
    }, {});
    playing.rack->releaseResources();
    playing.rack.reset();
    EXPECT_EQ (text (answer), text (ToolResult::error ("the capture measurement was cancelled: the rack is closing")));
    EXPECT_TRUE (stateAtClose == stateBefore);
}
} // namespace morlex
