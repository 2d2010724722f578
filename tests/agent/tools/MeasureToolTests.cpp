/*
 * Calls the measure tool with JSON arguments and compares its answers with exact error texts or
 * with figures known from the signal played. AgentScene serves the argument checks, where nothing
 * plays; PlayingRack serves the rest, taking its audio from a function of sample number and
 * channel. A live answer describes what has been played so far, so these tests prepare the rack,
 * play, and then measure. Meter figures trail the audio, which is why one test polls for them.
 */
#include "FixturePaths.h"
#include "agent/AgentScene.h"
#include "agent/ToolResult.h"
#include "agent/PlayingRack.h"

#include "platform/JsonText.h"

namespace morlex
{
using test::AgentScene;
using test::PlayingRack;

// Whole answers are compared, so a changed wording or a changed shape of an error answer fails
// here. A case that gets as far as the missing capture or snapshot shows that its arguments were
// accepted.
TEST (MeasureTool, ArgumentsAreCheckedBeforeAnythingIsMeasuredOrRendered)
{
    // No meters and no capture renderer: every refusal here comes before either is needed.
    AgentScene scene;
    const auto noCapture = juce::String (
        "no capture yet: nothing has played through this rack since it was opened; ask the user to play the section once");
    const auto secondsError = juce::String ("seconds must be a whole number of seconds between 1 and 30");
    const auto idError = juce::String ("capture_id must be the capture_id a measure with freeze: true answered");

    struct Case
    {
        const char* args;
        juce::String error;
    };
    // Spaces and letter case in "of" are ignored, so " Live " is live. That choice is settled
    // before seconds is read: "x" with live earns the live refusal, not the range error. A null
    // "of" is refused rather than taken as absent. Whole numbers pass as 8.0 or "8", while 2.5 and
    // true do not.
    const Case cases[] = {
        { R"({"of": 5})", "of must be \"live\" or \"capture\"" },
        { R"({"of": "loud"})", "of must be \"live\" or \"capture\"" },
        { R"({"of": null})", "of must be \"live\" or \"capture\"" },
        { R"({"seconds": 4})", "seconds is for measure {of: \"capture\"}; a live measure reads its own window" },
        { R"({"of": " Live ", "seconds": "x"})", "seconds is for measure {of: \"capture\"}; a live measure reads its own window" },
        { R"({"of": "live"})", "analysis snapshot unavailable" },
        { R"({"of": "capture", "seconds": 0})", secondsError },
        { R"({"of": "capture", "seconds": 31})", secondsError },
        { R"({"of": "capture", "seconds": 2.5})", secondsError },
        { R"({"of": "capture", "seconds": "abc"})", secondsError },
        { R"({"of": "capture", "seconds": true})", secondsError },
        { R"({"of": "capture", "seconds": "8"})", noCapture },
        { R"({"of": "capture", "seconds": 8.0})", noCapture },
        { R"({"of": " Capture ", "seconds": 30})", noCapture },
        { R"({"of": "capture", "reset": true})", "reset is for a live measure; a capture measurement already covers the whole of what it renders" },
        { R"({"of": "capture", "reset": false})", noCapture },
        { R"({"of": "capture", "freeze": "yes"})", "freeze must be true or false" },
        { R"({"of": "capture", "freeze": 1})", "freeze must be true or false" },
        { R"({"of": "capture", "freeze": false})", noCapture },
        { R"({"of": "capture", "capture_id": ""})", idError },
        { R"({"of": "capture", "capture_id": "   "})", idError },
        { R"({"of": "capture", "capture_id": {}})", idError },
        { R"({"of": "capture", "freeze": true, "capture_id": "cap-1-ab"})",
          "freeze takes a new capture; pass capture_id alone to render a frozen one again" },
        { R"({"of": "capture", "capture_id": 5})",
          "unknown or expired capture_id \"5\": the rack keeps the last 4; measure {of: \"capture\", freeze: true} freezes what it holds now" },
        { R"({"of": "capture", "capture_id": " cap-1-ab "})",
          "unknown or expired capture_id \"cap-1-ab\": the rack keeps the last 4; measure {of: \"capture\", freeze: true} freezes what it holds now" },
        { R"({"of": "capture"})", noCapture },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto answer = scene.call ("measure", c.args);
        EXPECT_EQ (toJsonText (answer), toJsonText (ToolResult::error (c.error)));
    }
    EXPECT_EQ (scene.revision(), 1);
    EXPECT_TRUE (scene.activityTexts().isEmpty());
}

TEST (MeasureConcurrency, ALiveMeasureReadsWhatTheAudioThreadPlaysIntoTheRack)
{
    PlayingRack playing ([] (juce::int64 i, int) { return PlayingRack::sine (i, 1000.0, 0.25f); });
    playing.startPlaying();
    ASSERT_TRUE (playing.playFor (4.0));

    // The meters' workers trail the audio thread; wait until the output side has a loudness.
    juce::var result;
    // The lambda stores its answer in result, so the checks below use the very answer that met the
    // condition, and a timeout prints the last one seen.
    ASSERT_TRUE (test::pumpUntil ([&]
    {
        result = playing.call ("measure")["result"];
        return (double) result["output"]["lufs_i"] > -70.0 && (double) result["since_reset_s"] >= 3.0;
    }, 30000)) << toJsonText (result);

    // A 1 kHz sine at -12 dBFS in both channels, through an empty rack: about -12 LUFS on both sides.
    EXPECT_NEAR ((double) result["output"]["lufs_i"], -12.0, 1.5);
    // The two sides are held closer to each other than to the absolute figure, because an empty
    // rack must pass the signal on unchanged.
    EXPECT_NEAR ((double) result["input"]["lufs_i"], (double) result["output"]["lufs_i"], 0.2);
    EXPECT_TRUE (result["guard"].isObject());
    EXPECT_TRUE (result["slots"].isArray());
    EXPECT_GT ((double) result["capture"]["seconds"], 3.0);
    EXPECT_GE ((double) result["capture"]["age_s"], 0.0);
    EXPECT_EQ ((juce::int64) result["revision"], playing.tools().getRevision());
    EXPECT_FALSE (result.hasProperty ("source_guess"));
    EXPECT_FALSE (result.hasProperty ("source_guess_note"));

    // Members in order: the report's, then guard, slots, the guess, capture, revision.
    const auto classified = playing.call ("measure", R"({"classify": true})")["result"];
    // NamedValueSet keeps insertion order, so an index is a member's place in the answer. The
    // reference stays valid because classified holds the object.
    const auto& names = classified.getDynamicObject()->getProperties();
    const auto at = [&] (const char* name) { return names.indexOf (name); };
    // An empty guess without a note means that there was enough signal to judge but no source was
    // named; silence gives the same empty list with a note.
    EXPECT_EQ (toJsonText (classified["source_guess"]), "[]");
    EXPECT_FALSE (classified.hasProperty ("source_guess_note"));
    EXPECT_LT (at ("change"), at ("guard"));
    EXPECT_EQ (at ("slots"), at ("guard") + 1);
    EXPECT_EQ (at ("source_guess"), at ("slots") + 1);
    EXPECT_EQ (at ("capture"), at ("source_guess") + 1);
    EXPECT_EQ (at ("revision"), names.size() - 1);

    // reset restarts the loudness since reset; the transport holds still meanwhile so that
    // the audio thread, which plays faster than real time, adds nothing to it.
    ASSERT_TRUE (playing.pause());
    const auto before = (double) playing.call ("measure")["result"]["since_reset_s"];
    // The answer to the resetting call already shows the restarted count: it falls from 3 s or
    // more to below 1 s.
    const auto reset = playing.call ("measure", R"({"reset": true})")["result"];
    EXPECT_LT ((double) reset["since_reset_s"], before);
    EXPECT_LT ((double) reset["since_reset_s"], 1.0);
    playing.resume();

    // Without "of" the call counts as live, so seconds is refused even though the rack holds a
    // capture by now.
    EXPECT_FALSE ((bool) playing.call ("measure", R"({"seconds": 3})")["ok"]);
    playing.stopPlaying();
}

// Input and output are the same signal here, at most shifted by the chain's latency, so a
// difference in the bands would come from comparing different moments. Short hits make such a
// shift show.
TEST (MeasureTool, ALiveChangeThroughAChainThatChangesNothingReadsNoBandChangeOnDrumHits)
{
    // Drum-like hits at 130 bpm: kick, hat and snare, each gone within about 100 ms, so that
    // spectrum frames taken on other samples on the two sides read other material.
    const auto drums = [] (juce::int64 sample, int channel)
    {
        // An eighth at 130 bpm lasts 60 / 130 / 2 = 0.231 s, taken as 0.23. At 0.5 s the division
        // below gives 2.17, so beat is 2 and t is 0.04 s into that hit.
        const auto eighth = 0.23 * PlayingRack::sampleRate;
        const auto beat = (juce::int64) std::floor ((double) sample / eighth);
        const auto t = ((double) sample - (double) beat * eighth) / PlayingRack::sampleRate;
        auto x = PlayingRack::noise (sample, channel, 0.15f) * std::exp (-t / 0.012);
        // The slope of the kick's phase is 45 + 90 * exp (-t / 0.03), so its pitch falls from 135
        // Hz towards 45 Hz. The snare passes channel + 2 to draw other noise than the hat in the
        // same channel.
        if (beat % 4 == 0)
            x += 0.8 * std::exp (-t / 0.09)
                 * std::sin (juce::MathConstants<double>::twoPi * (45.0 * t + 2.7 * (1.0 - std::exp (-t / 0.03))));
        else if (beat % 4 == 2)
            x += std::exp (-t / 0.05)
                 * (PlayingRack::noise (sample, channel + 2, 0.4f) + 0.3 * std::sin (juce::MathConstants<double>::twoPi * 190.0 * t));
        return (float) x;
    };

    const auto zam = test::systemPlugin ("ZamCompX2.vst3");
    // An empty bundle has two meanings: without a preset it is the empty rack, with a preset it is
    // a plug-in that was not found.
    const struct
    {
        const char* name;
        juce::String bundle;
        const char* preset;
        int latency;
    } rows[] = {
        { "an empty rack", {}, nullptr, 0 },
        { "a plug-in with 100 samples of latency", fixtures::kFxLatency, nullptr, 100 },
        { "ZamCompX2 at Zero", zam, "Zero", 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (row.preset != nullptr && row.bundle.isEmpty())
            continue; // zam-plugins is not installed
        PlayingRack playing (drums);
        if (row.bundle.isNotEmpty())
        {
            ASSERT_TRUE (playing.load (row.bundle));
        }
        if (row.preset != nullptr)
        {
            const auto loaded = playing.call ("load_preset", R"({"slot": 0, "preset": ")" + juce::String (row.preset) + "\"}");
            ASSERT_TRUE ((bool) loaded["ok"]) << toJsonText (loaded);
        }
        // The rack passes the chain's latency on to its meters on its timer.
        ASSERT_TRUE (test::pumpUntil ([&] { return playing.rack->getLatencySamples() == row.latency; }, 10000));
        // Resetting after the latency has settled keeps audio measured under the earlier alignment
        // out of the figures.
        ASSERT_TRUE ((bool) playing.call ("measure", R"({"reset": true})")["ok"]);
        playing.play (4.1);

        const auto result = playing.call ("measure")["result"];
        EXPECT_EQ ((int) result["latency_samples"], row.latency);
        EXPECT_NEAR ((double) result["change"]["level_change_db"]["median"], 0.0, 0.01) << toJsonText (result["change"]);
        const auto& bands = result["change"]["bands_delta_db"];
        ASSERT_EQ (bands.size(), 31) << toJsonText (result["change"]);
        for (int j = 0; j < 31; ++j)
        {
            // A void value converts to 0.0 and would pass the next check, so a missing band has to
            // be caught first.
            ASSERT_FALSE (bands[j].isVoid()) << "band " << j;
            EXPECT_NEAR ((double) bands[j], 0.0, 0.1) << "band " << j;
        }
    }
}

TEST (MeasureTool, AClassifyingLiveMeasureOfSilenceOrTooLittleAudioLeavesTheNote)
{
    // The second round starts no playback, so the rack has had no audio. Both rounds must give the
    // same note, and the call still succeeds: having too little to classify is no error.
    for (const auto silent : { true, false })
    {
        SCOPED_TRACE (silent ? "silence" : "nothing played yet");
        PlayingRack playing ([] (juce::int64, int) { return 0.0f; });
        if (silent)
        {
            playing.startPlaying();
            ASSERT_TRUE (playing.playFor (4.0));
        }
        const auto answer = playing.call ("measure", R"({"classify": true})");
        ASSERT_TRUE ((bool) answer["ok"]) << toJsonText (answer);
        EXPECT_EQ (toJsonText (answer["result"]["source_guess"]), "[]");
        EXPECT_EQ (answer["result"]["source_guess_note"].toString(), "input silent or not enough audio yet");
        playing.stopPlaying();
    }
}
} // namespace morlex
