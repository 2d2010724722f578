#include "FixturePaths.h"
#include "agent/ToolResult.h"
#include "agent/tools/CaptureQueue.h"
#include "agent/PlayingRack.h"

#include "catalogue/ParamAccess.h"
#include "platform/JsonText.h"

#include <map>
#include <regex>

namespace morlex
{
using test::PlayingRack;

namespace
{
float quietSine (juce::int64 i, int) { return PlayingRack::sine (i, 440.0, 0.25f); }

juce::String text (const juce::var& value) { return toJsonText (value); }
} // namespace

TEST (CaptureMeasure, RendersWhatTheRackHeldAndSaysWhereOnTheTimelineItCameFrom)
{
    PlayingRack playing (quietSine);
    playing.play (5.0);

    for (const auto queued : { true, false })
    {
        SCOPED_TRACE (queued ? "queued, as the chat calls it" : "synchronous, as the rack window calls it");
        const auto args = juce::JSON::parse (R"({"of": "capture", "seconds": 8})");
        const auto answer = queued ? playing.callWith ("measure", args) : playing.tools().call ("measure", args);
        ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
        const auto result = answer["result"];

        // 8 s were asked for and 5 s held: the 5 s are rendered.
        EXPECT_DOUBLE_EQ ((double) result["rendered_s"], 5.0);
        EXPECT_NEAR ((double) result["output"]["lufs_i"], -12.7, 1.0); // -12 dBFS in each channel
        EXPECT_EQ ((juce::int64) result["revision"], playing.tools().getRevision());
        EXPECT_FALSE ((bool) result["stale"]);
        EXPECT_FALSE (result.hasProperty ("guard"));
        EXPECT_DOUBLE_EQ ((double) result["capture"]["seconds"], 5.0);

        // One stretch of the timeline, played from the start of the song at 120 BPM.
        ASSERT_EQ (result["segments"].size(), 1) << text (result["segments"]);
        EXPECT_DOUBLE_EQ ((double) result["segments"][0]["at_s"], 0.0);
        EXPECT_DOUBLE_EQ ((double) result["segments"][0]["seconds"], 5.0);
        EXPECT_NEAR ((double) result["segments"][0]["position_s"], 0.0, 0.011);
        EXPECT_DOUBLE_EQ ((double) result["segments"][0]["tempo_bpm"], 120.0);
        EXPECT_FALSE ((bool) result["joined"]);

        // A loud capture is classified (into nothing, on this platform) and leaves no note.
        EXPECT_EQ (text (result["source_guess"]), "[]");
        EXPECT_FALSE (result.hasProperty ("source_guess_note"));
        for (const auto* member : { "capture_copy", "classify", "total", "message_thread" })
            EXPECT_TRUE (result["timing_ms"].hasProperty (member)) << member;
        EXPECT_FALSE (result.hasProperty ("capture_id"));
    }

    const auto unclassified = playing.call ("measure", R"({"of": "capture", "classify": false})")["result"];
    EXPECT_FALSE (unclassified.hasProperty ("source_guess"));
    EXPECT_LT ((double) unclassified["timing_ms"]["classify"], 5.0);
}

TEST (CaptureMeasure, FrozenCapturesKeepTheLastFourAndAnUnchangedRepeatComesFromMemory)
{
    PlayingRack playing (quietSine);
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
    playing.play (8.0);

    juce::StringArray ids;
    for (int n = 1; n <= 5; ++n)
    {
        const auto answer = playing.call ("measure", R"({"of": "capture", "freeze": true})");
        ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
        const auto id = answer["result"]["capture_id"].toString();
        EXPECT_TRUE (std::regex_match (id.toStdString(), std::regex ("cap-" + std::to_string (n) + "-[0-9a-f]{1,8}"))) << id;
        const auto frozen = answer["result"]["frozen"];
        EXPECT_DOUBLE_EQ ((double) frozen["seconds"], 8.0);
        EXPECT_DOUBLE_EQ ((double) frozen["sample_rate"], 48000.0);
        EXPECT_EQ ((int) frozen["channels"], 2);
        EXPECT_DOUBLE_EQ ((double) frozen["tempo_bpm"], 120.0);
        EXPECT_EQ (frozen["input_hash"].toString().length(), 16);
        EXPECT_FALSE ((bool) frozen["newer_audio"]);
        ids.add (id);
    }
    EXPECT_EQ (ids.size(), 5);

    // The fifth pushed out the first.
    EXPECT_EQ (playing.call ("measure", "{\"of\": \"capture\", \"capture_id\": \"" + ids[0] + "\"}")["error"].toString(),
               "unknown or expired capture_id \"" + ids[0]
                   + "\": the rack keeps the last 4; measure {of: \"capture\", freeze: true} freezes what it holds now");
    const auto again = [&] (const juce::String& id, const juce::String& extra = {})
    {
        return playing.call ("measure", "{\"of\": \"capture\", \"capture_id\": \"" + id + "\"" + extra + "}");
    };
    juce::var rendered;
    for (int n = 1; n < 5; ++n)
    {
        rendered = again (ids[n]);
        ASSERT_TRUE ((bool) rendered["ok"]) << n << text (rendered);
        EXPECT_EQ (rendered["result"]["capture_id"].toString(), ids[n]);
    }

    // Nothing changed since the last render of ids[4]: the answer comes from memory.
    const auto reused = again (ids[4]);
    ASSERT_TRUE ((bool) reused["ok"]) << text (reused);
    EXPECT_FALSE (rendered["result"].hasProperty ("reused"));
    EXPECT_TRUE ((bool) reused["result"]["reused"]);
    EXPECT_EQ (text (reused["result"]["output"]), text (rendered["result"]["output"]));

    // Audio arrives after the freeze: the frozen description says so, afresh, even from memory.
    playing.play (0.5);
    const auto later = again (ids[4]);
    EXPECT_TRUE ((bool) later["result"]["reused"]);
    EXPECT_TRUE ((bool) later["result"]["frozen"]["newer_audio"]);

    // A revision that rises, or a parameter that moves in the plug-in, renders anew.
    ASSERT_TRUE ((bool) playing.call ("chain_edit", R"({"output_gain_db": -1})")["ok"]);
    EXPECT_FALSE (again (ids[4])["result"].hasProperty ("reused"));
    EXPECT_TRUE ((bool) again (ids[4])["result"]["reused"]);
    ParamAccess::findParameterByName (*playing.rack->getChain().processorAt (0), "Mix")->setValueNotifyingHost (0.9f);
    EXPECT_FALSE (again (ids[4])["result"].hasProperty ("reused"));

    // A frozen 8 s rendered again with seconds 3 renders its last 3 s, its host position
    // moved onto the new first sample.
    const auto first = again (ids[1])["result"];
    const auto tail = again (ids[1], ", \"seconds\": 3")["result"];
    EXPECT_DOUBLE_EQ ((double) tail["rendered_s"], 3.0);
    EXPECT_NEAR ((double) tail["segments"][0]["position_s"], (double) first["segments"][0]["position_s"] + 5.0, 0.011);
}

TEST (CaptureMeasure, ArgumentsAreCheckedBeforeAnAnswerFromMemoryAndAFailedFreezeKeepsNothing)
{
    PlayingRack playing (quietSine);
    ASSERT_TRUE (playing.load (fixtures::kFxFfbs));
    playing.play (8.0);

    juce::StringArray ids;
    for (int n = 0; n < 4; ++n)
    {
        const auto answer = playing.call ("measure", R"({"of": "capture", "freeze": true, "seconds": 2})");
        ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
        ids.add (answer["result"]["capture_id"].toString());
    }
    const auto again = [&] (const juce::String& id, const juce::String& extra = {})
    {
        return playing.call ("measure", "{\"of\": \"capture\", \"capture_id\": \"" + id + "\"" + extra + "}");
    };
    ASSERT_TRUE ((bool) again (ids[3])["ok"]);
    ASSERT_TRUE ((bool) again (ids[3])["result"]["reused"]) << "the next render would come from memory";

    // A remembered answer never lets an argument through that is refused on its own.
    EXPECT_EQ (again (ids[3], ", \"reset\": true")["error"].toString(),
               "reset is for a live measure; a capture measurement already covers the whole of what it renders");
    EXPECT_EQ (again (ids[3], ", \"seconds\": 0")["error"].toString(),
               "seconds must be a whole number of seconds between 1 and 30");

    // A freeze whose render cannot start (the renderer is busy with a queued capture) keeps
    // no audio, so it pushes out none of the four kept before it.
    juce::var queued;
    playing.rack->handleChatToolCall ("measure", juce::JSON::parse (R"({"of": "capture", "seconds": 8})"),
                                      [&queued] (const juce::var& answer) { queued = answer; }, {});
    ASSERT_TRUE (queued.isVoid()) << text (queued);
    const auto refused = playing.rack->getTools().call ("measure", juce::JSON::parse (R"({"of": "capture", "freeze": true})"));
    EXPECT_FALSE ((bool) refused["ok"]) << text (refused);
    ASSERT_TRUE (test::pumpUntil ([&] { return ! queued.isVoid(); }, 120000));
    for (const auto& id : ids)
    {
        SCOPED_TRACE (id);
        EXPECT_TRUE ((bool) again (id)["ok"]) << "still kept";
    }
}

TEST (CaptureMeasure, FrozenCapturesHoldNoMoreAudioThanTheRackKeepsForCaptures)
{
    // At 96 kHz a 30 s capture holds 22 MiB: two fit beside a third being cut, three do not.
    constexpr double rate = 96000.0;
    const auto bytes = (std::size_t) (30.0 * rate) * 2 * sizeof (float);
    ASSERT_GT (3 * bytes, CaptureQueue::keptAudioBytes);
    ASSERT_LE (2 * bytes, CaptureQueue::keptAudioBytes);
    PlayingRack playing ([] (juce::int64 i, int c) { return PlayingRack::noise (i, c, 0.2f); }, Clock::system(), rate);
    playing.play (30.5);

    juce::StringArray ids;
    for (int n = 0; n < 3; ++n)
    {
        const auto answer = playing.call ("measure", R"({"of": "capture", "seconds": 30, "freeze": true, "classify": false})");
        ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
        EXPECT_DOUBLE_EQ ((double) answer["result"]["frozen"]["seconds"], 30.0);
        ids.add (answer["result"]["capture_id"].toString());
    }

    // The oldest made room for the third, and answers as one pushed out by count does.
    const auto again = [&] (const juce::String& id)
    {
        return playing.call ("measure", "{\"of\": \"capture\", \"seconds\": 1, \"classify\": false, \"capture_id\": \"" + id + "\"}");
    };
    EXPECT_EQ (again (ids[0])["error"].toString(),
               "unknown or expired capture_id \"" + ids[0]
                   + "\": the rack keeps the last 4; measure {of: \"capture\", freeze: true} freezes what it holds now");
    for (int n = 1; n < 3; ++n)
    {
        const auto rendered = again (ids[n]);
        ASSERT_TRUE ((bool) rendered["ok"]) << n << text (rendered);
        EXPECT_EQ (rendered["result"]["capture_id"].toString(), ids[n]);
        EXPECT_DOUBLE_EQ ((double) rendered["result"]["rendered_s"], 1.0);
    }
}

TEST (CaptureMeasure, AnAnswerIsStaleWhenTheRackChangedWhileItRendered)
{
    PlayingRack playing (quietSine);
    playing.play (4.0);
    const auto cutAt = playing.tools().getRevision();

    juce::var answer;
    playing.rack->handleChatToolCall ("measure", juce::JSON::parse (R"({"of": "capture", "freeze": true})"),
                                      [&] (const juce::var& a) { answer = a; }, {});
    ASSERT_TRUE (answer.isVoid()); // still rendering: its completion comes from the message loop
    ASSERT_TRUE ((bool) playing.call ("chain_edit", R"({"pan": 0.5})")["ok"]);
    ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 60000));

    ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
    EXPECT_EQ ((juce::int64) answer["result"]["revision"], cutAt);
    EXPECT_GT (playing.tools().getRevision(), cutAt);
    EXPECT_TRUE ((bool) answer["result"]["stale"]);
    EXPECT_TRUE (answer["result"]["stale_reason"].toString().isNotEmpty());

    // A stale answer is not remembered: the same capture renders anew, and is current now.
    const auto id = answer["result"]["capture_id"].toString();
    const auto fresh = playing.call ("measure", "{\"of\": \"capture\", \"capture_id\": \"" + id + "\"}")["result"];
    EXPECT_FALSE (fresh.hasProperty ("reused"));
    EXPECT_FALSE ((bool) fresh["stale"]);
    EXPECT_EQ ((juce::int64) fresh["revision"], playing.tools().getRevision());
}

TEST (CaptureMeasure, ASynchronousCaptureKeepsTheMessageLoopGoingAndIsStoppedAtItsLimit)
{
    // The rack's counter stands still until the test moves it from inside the message loop.
    auto counter = std::make_shared<std::atomic<std::uint32_t>> (1000);
    Clock clock = Clock::system();
    clock.counterMs = [counter] { return counter->load(); };
    PlayingRack playing (quietSine, clock);
    playing.play (10.0);

    // What the page and the hub post while the render runs is handled before the call returns.
    bool pageAnswered = false;
    juce::MessageManager::callAsync ([&] { pageAnswered = true; });
    const auto answer = playing.tools().call ("measure", juce::JSON::parse (R"({"of": "capture", "seconds": 10})"));
    EXPECT_TRUE (pageAnswered);
    ASSERT_TRUE ((bool) answer["ok"]) << text (answer);

    // A render that outlasts the limit is stopped, and the call answers an error.
    juce::MessageManager::callAsync ([counter] { counter->store (counter->load() + CaptureQueue::synchronousLimitMs + 1); });
    const auto stopped = playing.tools().call ("measure", juce::JSON::parse (R"({"of": "capture", "seconds": 10})"));
    EXPECT_EQ (text (stopped), text (ToolResult::error ("the capture took longer than 60 s to render for a call that "
                                                            "waits for its answer; measure fewer seconds")));

    // The renderer is free again: the next call, queued or not, renders.
    EXPECT_TRUE ((bool) playing.call ("measure", R"({"of": "capture", "seconds": 1})")["ok"]);
    EXPECT_TRUE ((bool) playing.tools().call ("measure", juce::JSON::parse (R"({"of": "capture", "seconds": 1})"))["ok"]);
}
} // namespace morlex

namespace morlex
{
TEST (CaptureMeasure, ARealCompressorsFrozenCaptureReadsTheSameEveryTimeWhateverWasRenderedBefore)
{
    const auto zam = test::systemPlugin ("ZamCompX2.vst3");
    if (zam.isEmpty())
        GTEST_SKIP() << "zam-plugins is not installed";

    // A tone peaking at -3 dBFS; 20 dB of makeup lift ZamCompX2's output above +6 dBFS, so the
    // renderer's output guard trims those renders.
    PlayingRack playing ([] (juce::int64 i, int) { return PlayingRack::sine (i, 220.0, 0.7f); });
    ASSERT_TRUE (playing.load (zam));
    playing.play (3.0);
    const auto frozen = playing.call ("measure", R"({"of": "capture", "freeze": true, "classify": false})");
    ASSERT_TRUE ((bool) frozen["ok"]) << text (frozen);
    const auto id = frozen["result"]["capture_id"].toString();

    std::map<juce::String, juce::String> first;
    for (const auto* makeup : { "20", "20", "0", "20", "0", "0" })
    {
        SCOPED_TRACE (juce::String ("Makeup ") + makeup);
        ASSERT_TRUE ((bool) playing.call ("set_params", "{\"slot\": 0, \"params\": {\"Makeup\": \"" + juce::String (makeup) + "\"}}")["ok"]);
        const auto answer = playing.call ("measure", "{\"of\": \"capture\", \"classify\": false, \"capture_id\": \"" + id + "\"}");
        ASSERT_TRUE ((bool) answer["ok"]) << text (answer);
        const auto& result = answer["result"];
        EXPECT_FALSE ((bool) result["reused"]) << "rendered again, not answered from memory";
        EXPECT_EQ (result.hasProperty ("guard"), juce::String (makeup) == "20") << text (result.getProperty ("guard", {}));
        const auto figures = text (result["output"]["lufs_i"]) + " " + text (result["output"]["rms_db"]) + " "
                             + text (result.getProperty ("guard", {}));
        if (first.count (makeup) == 0)
            first[makeup] = figures;
        EXPECT_EQ (figures, first[makeup]);
    }
}
} // namespace morlex
