/*
 * Runs a real renderer against small live chains of fixture plug-ins and checks what comes back
 * through its completion: the report, the refusal texts, the cancellations and the notes about
 * slots that were not heard. A test builds a ShadowScene, adds slots, then either waits in
 * capture() or calls start() itself and pumps messages until its Outcome counts a call. Tests that
 * must act in the middle of a render first add the hold fixture, then create a Held, wait until
 * the render is stuck in it, act, and let go. Time limits and slices are driven by RenderClocks
 * rather than by real waiting.
 */
#include "ShadowScene.h"
#include "support/RenderNow.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
using test::HoldFixture;
using test::Outcome;
using test::ShadowScene;

// Expected from start, startTask and renderNow alike while a job runs, and also after a cancel
// until the worker has really stopped.
const char* const busyText = "a capture measurement is already running";
// Serves two cases: the refusal of a new request after rackClosing(), and the error given to a job
// that was running when the rack closed.
const char* const closingText = "the capture measurement was cancelled: the rack is closing";

/** A point with every part of a musical timeline, or without its tempo. */
TransportPoint transportPoint (bool complete)
{
    TransportPoint point;
    point.position.setTimeInSamples (48000);
    point.position.setPpqPosition (4.0);
    point.position.setPpqPositionOfLastBarStart (4.0);
    point.position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    // Tempo is the one part left out, so an incomplete point shows that a single missing field is
    // enough to bring the transport note.
    if (complete)
        point.position.setBpm (120.0);
    return point;
}

juce::StringArray textsOf (const juce::var& array)
{
    // A var that holds no array, such as a property that is absent, gives an empty list rather
    // than a failure, so callers assert the size before they index.
    juce::StringArray texts;
    if (auto* items = array.getArray())
        for (const auto& item : *items)
            texts.add (item.toString());
    return texts;
}
} // namespace

TEST (ShadowRender, ACaptureOfTheLiveChainCarriesTheReportTheSlotsAndTheTimings)
{
    ShadowScene scene;
    const int gain = scene.add (fixtures::kFxGain);
    test::setParameter (*scene.live.processorAt (gain), "Gain", test::fixtureGain (-6.0f));

    // Left empty so that a hook that never ran differs from one that ran off the message thread:
    // the comparison with optional(false) below fails for both an empty value and true.
    std::optional<bool> analysedOnMessageThread;
    const auto outcome = scene.capture (test::sineClip (4.0), [&] (const Clip& clip, juce::DynamicObject& report)
    {
        analysedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        EXPECT_EQ (clip.buffer.getNumSamples(), 4 * 48000);
        // The hook is handed the report after the input side was written into it, so an analysis
        // may build on those members.
        EXPECT_TRUE (report.hasProperty ("input"));
    });

    ASSERT_EQ (outcome.calls, 1);
    ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
    const auto& result = outcome.result;
    EXPECT_NEAR (ShadowScene::levelChange (result, 0), -6.0, 0.1);
    EXPECT_EQ (result["slots"][0]["name"].toString(), "FxGain");
    EXPECT_EQ (analysedOnMessageThread, std::optional<bool> (false));

    // Its own members follow the report's, in this order.
    auto* object = result.getDynamicObject();
    ASSERT_NE (object, nullptr);
    juce::StringArray keys;
    for (const auto& property : object->getProperties())
        keys.add (property.name.toString());
    const juce::StringArray tail { "param_fingerprint", "stale", "slots", "timing_ms", "rendered_s",
                                   "rendered_faster_than_realtime_x", "restore_errors", "degraded", "skipped" };
    // indexOf gives -1 for a missing key and 0 when nothing precedes it. Requiring more than 0
    // proves that the report's own members come first, and keeps the pointer arithmetic below
    // inside the array.
    const int first = keys.indexOf ("param_fingerprint");
    ASSERT_GT (first, 0);
    // Takes everything from the fingerprint to the end, so a member added, dropped or moved in
    // this tail fails here and the list above has to change with it.
    EXPECT_EQ (juce::StringArray (keys.begin() + first, keys.size() - first), tail);

    // The fingerprint is the live chain's, as 16 lowercase hexadecimal digits.
    EXPECT_EQ (result["param_fingerprint"].toString(),
               juce::String::formatted ("%016llx", (unsigned long long) scene.live.parameterFingerprint()));
    EXPECT_FALSE ((bool) result["stale"]);
    // Compared exactly: 192,000 samples at 48,000 Hz are 4.0 s with no rounding.
    EXPECT_EQ ((double) result["rendered_s"], 4.0);

    const auto timing = result["timing_ms"];
    juce::StringArray timingKeys;
    for (const auto& property : timing.getDynamicObject()->getProperties())
        timingKeys.add (property.name.toString());
    // Order counts here too, as the keys are compared as a list and not as a set.
    EXPECT_EQ (timingKeys, (juce::StringArray { "prepare", "state_snapshot", "restore", "flush", "render", "analysis", "message_thread" }));
    EXPECT_TRUE (textsOf (result["restore_errors"]).isEmpty());
    EXPECT_EQ (result["skipped"].size(), 0);
}

TEST (ShadowRender, TheCopysPlugInsFollowTheClipsHostPositions)
{
    // The position fixture puts out its host time in samples: a clip recorded at sample
    // 10,000,000 of the host's timeline comes out near 140 dB, one without host positions
    // follows the synthetic timeline from 0, below 100 dB.
    const struct
    {
        const char* name;
        bool withPoint;
        // The level in the middle of the one-second clip, 24,000 samples in, since the median over
        // a steadily rising value is its midpoint: about 140.0 dB from sample 10,000,000 and about
        // 87.6 dB from 0.
        double expectedDb;
    } rows[] = {
        { "the clip's host position", true, 20.0 * std::log10 (10'024'000.0) },
        { "the synthetic timeline", false, 20.0 * std::log10 (24'000.0) },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ShadowScene scene;
        scene.add (fixtures::kFxPosition);
        auto clip = test::sineClip (1.0);
        if (row.withPoint)
        {
            // A single point is enough for the whole clip: the expected midpoint of 10,024,000
            // holds only if the position runs on from it block by block.
            TransportPoint point;
            point.position.setTimeInSamples (10'000'000);
            point.position.setIsPlaying (true);
            clip.transport.push_back (point);
        }
        const auto outcome = scene.capture (clip);
        ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
        // The RMS level of a sine at half scale, about -9.0 dB. The report gives changes and not
        // levels, so the rows expect about 149.1 and 96.6 dB.
        const double inputDb = 20.0 * std::log10 (0.5 / std::sqrt (2.0));
        EXPECT_NEAR (ShadowScene::levelChange (outcome.result, 0), row.expectedDb - inputDb, 1.0);
    }
}

TEST (ShadowRender, RequestsAreRefusedInTheirOrderWithTheirTexts)
{
    ShadowScene scene;
    scene.add (fixtures::kFxGain);

    // Two ways to be empty: no samples at a good rate, and a second of samples at a rate of 0.
    // Both must be caught before a length in seconds is worked out from them.
    Clip noSamples = test::sineClip (0.0);
    Clip noRate = test::sineClip (1.0);
    noRate.sampleRate = 0.0;
    for (const auto* clip : { &noSamples, &noRate })
    {
        Outcome outcome;
        // Filled beforehand so that the check below proves the refusal wrote its own text.
        juce::String error = "stale text";
        EXPECT_FALSE (scene.render->start (scene.live, *clip, outcome.completion(), error));
        EXPECT_EQ (error, "the capture is empty");
        EXPECT_TRUE (test::renderNow (*scene.render, scene.live, *clip, error).isVoid());
        EXPECT_EQ (error, "the capture is empty");
        // A refused request answers through its return value and the error argument alone; its
        // completion is not called, so a caller must not wait for one.
        EXPECT_EQ (outcome.calls, 0);
    }

    // While one runs, every request is refused and the running one goes on untouched.
    scene.add (fixtures::kFxHold);
    {
        // Must come after the hold fixture was added: Held looks its switch up in the module that
        // is already loaded and does not load it. Its destructor lets go even when an ASSERT
        // leaves the block early.
        HoldFixture::Held held;
        Outcome running;
        juce::String error;
        ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (1.0), running.completion(), error)) << error;
        // From here the job is stuck inside the fixture, so the three requests below surely meet a
        // running one and not one that has just finished.
        ASSERT_TRUE (test::pumpUntil ([] { return HoldFixture::waiting(); }, 10000));

        Outcome second;
        EXPECT_FALSE (scene.render->start (scene.live, test::sineClip (1.0), second.completion(), error));
        EXPECT_EQ (error, busyText);
        EXPECT_FALSE (scene.render->startTask ([] (const std::atomic<bool>&) {}, second.completion(), error));
        EXPECT_EQ (error, busyText);
        EXPECT_TRUE (test::renderNow (*scene.render, scene.live, test::sineClip (1.0), error).isVoid());
        EXPECT_EQ (error, busyText);

        HoldFixture::hold (false);
        ASSERT_TRUE (test::pumpUntil ([&] { return running.calls > 0; }, 60000));
        EXPECT_TRUE (running.error.isEmpty()) << running.error;
        // Looked at after the first job has completed, so a completion kept from the refused
        // requests would have had its chance to fire.
        EXPECT_EQ (second.calls, 0);
    }

    // Once the rack closes, even a good clip is refused, before anything else is looked at.
    scene.render->rackClosing();
    juce::String error;
    Outcome late;
    // The clip without samples is used on purpose: it would be refused as empty, so getting the
    // closing text proves that closing is checked first.
    EXPECT_FALSE (scene.render->start (scene.live, noSamples, late.completion(), error));
    EXPECT_EQ (error, closingText);
    EXPECT_FALSE (scene.render->startTask ([] (const std::atomic<bool>&) {}, late.completion(), error));
    EXPECT_EQ (error, closingText);
    EXPECT_TRUE (test::renderNow (*scene.render, scene.live, test::sineClip (1.0), error).isVoid());
    EXPECT_EQ (error, closingText);
    EXPECT_EQ (late.calls, 0);
}

TEST (ShadowRender, ACaptureSaysWhyItMayNotSoundLikeTheLiveChain)
{
    // A live placeholder passes the audio through in both chains and needs no word; a slot
    // whose copy cannot be made, one that passes through for its layout and one that puts
    // out NaN each get theirs, and a clip with an incomplete host position gets one more.
    ShadowScene scene;
    const auto placeholder = *test::describePlugin (fixtures::kFxGain);
    // Inserted at 0, which leaves FxState at slot 1, FxNoInput at 2 and FxNaN at 3; the parameter
    // set below and the texts further down rely on these numbers.
    ASSERT_TRUE (scene.live.insertSlot (scene.live.makePlaceholder (placeholder, {}, "not installed", false), 0));
    scene.add (fixtures::kFxState);
    scene.add (fixtures::kFxNoInput);
    scene.add (fixtures::kFxNaN);
    test::setParameter (*scene.live.processorAt (3), "Poison", 1.0f);

    auto clip = test::sineClip (1.0);
    // Two incomplete points but one note expected: the transport is judged for the clip as a whole
    // and not once per point.
    clip.transport = { transportPoint (true), transportPoint (false), transportPoint (false) };

    // The switch sits in the loaded module, which the live chain and its copy share. It is armed
    // around this one capture and put back before the ASSERT, so that an early exit cannot leave
    // it on for later tests.
    test::StateFixture::failRestoreAfter (0);
    auto first = scene.capture (clip);
    test::StateFixture::failRestoreAfter (-1);
    ASSERT_TRUE (first.error.isEmpty()) << first.error;

    // The restore names the slots it could not make as the live chain has them; the notes
    // that follow leave out a slot already named.
    const auto warnings = textsOf (first.result["restore_errors"]);
    // On a first capture both lists are the same: whatever the restore could not make is also a
    // reason why the sound may differ.
    EXPECT_EQ (textsOf (first.result["degraded"]), warnings);
    ASSERT_EQ (warnings.size(), 4) << warnings.joinIntoString ("\n");
    EXPECT_TRUE (warnings[0].startsWith ("slot 1 (FxState): ")) << warnings[0];
    EXPECT_TRUE (warnings[1].startsWith ("slot 2 (FxNoInput): ")) << warnings[1];
    EXPECT_EQ (warnings[2], "capture transport is incomplete: timeline, musical position, bar start, time signature or tempo "
                            "was not supplied by the host or fell outside the retained metadata; transport-synced "
                            "processing may differ");
    EXPECT_EQ (warnings[3], "slot 3 (FxNaN): put out NaN or infinity while the capture rendered; passed through unchanged from then on");

    // The next capture restores nothing, so the notes say why the slots are not heard.
    auto second = scene.capture (test::sineClip (1.0));
    const auto again = textsOf (second.result["restore_errors"]);
    ASSERT_EQ (again.size(), 3) << again.joinIntoString ("\n");
    EXPECT_TRUE (again[0].startsWith ("slot 1 (FxState): could not be loaded to measure the capture: ")) << again[0];
    EXPECT_TRUE (again[1].startsWith ("slot 2 (FxNoInput): could not be loaded to measure the capture: plugin cannot be configured")) << again[1];
    // FxNaN puts out NaN again in this render and gets the very same words, unlike the two slots
    // above, whose text changes from the restore error to the reason for their silence.
    EXPECT_EQ (again[2], warnings[3]);
}

TEST (ShadowRender, AChangeOfTheLiveChainDuringTheRenderMakesTheResultStale)
{
    const struct
    {
        const char* name;
        // Called while the render is held, so the change surely falls after the start and before
        // the end of the capture.
        std::function<void (ShadowScene&)> change;
        // Null stands for a result that is not stale; the checks below derive both the flag and
        // the expected text from it.
        const char* reason;
    } rows[] = {
        { "a parameter moved", [] (ShadowScene& s) { test::setParameter (*s.live.processorAt (0), "Gain", test::fixtureGain (-3.0f)); },
          "a parameter changed while the capture rendered" },
        { "a slot was added", [] (ShadowScene& s) { s.add (fixtures::kFxGain); }, "the chain changed while the capture rendered" },
        { "nothing changed", [] (ShadowScene&) {}, nullptr },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ShadowScene scene;
        scene.add (fixtures::kFxGain);
        // Added second, so that slot 0 stays the gain whose parameter the first row moves.
        scene.add (fixtures::kFxHold);
        HoldFixture::Held held;
        Outcome outcome;
        juce::String error;
        ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (1.0), outcome.completion(), error)) << error;
        ASSERT_TRUE (test::pumpUntil ([] { return HoldFixture::waiting(); }, 10000));
        row.change (scene);
        HoldFixture::hold (false);
        ASSERT_TRUE (test::pumpUntil ([&] { return outcome.calls > 0; }, 60000));

        EXPECT_EQ ((bool) outcome.result["stale"], row.reason != nullptr);
        // A missing stale_reason reads as an empty text through the default, so the unchanged row
        // accepts a report without that member.
        EXPECT_EQ (outcome.result.getProperty ("stale_reason", {}).toString(), juce::String (row.reason == nullptr ? "" : row.reason));
    }
}

TEST (ShadowRender, CancellingAnswersAtOnceAndRefusesUntilTheWorkerHasStopped)
{
    ShadowScene scene;
    scene.add (fixtures::kFxHold);
    int idleCalls = 0;
    scene.render->setOnIdle ([&] { ++idleCalls; });

    HoldFixture::Held held;
    Outcome outcome;
    juce::String error;
    ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (1.0), outcome.completion(), error)) << error;
    ASSERT_TRUE (test::pumpUntil ([] { return HoldFixture::waiting(); }, 10000));

    // The completion is called inside cancel(): the count is already 1 on the next line, with no
    // messages pumped in between and the worker still stuck in the fixture.
    scene.render->cancel ("the user stopped it");
    EXPECT_EQ (outcome.calls, 1);
    EXPECT_TRUE (outcome.result.isVoid());
    EXPECT_EQ (outcome.error, "the user stopped it");

    Outcome next;
    // Answering the caller does not free the renderer. The worker is still inside the copy's
    // plug-in, and a second job would use the same copy at the same time.
    EXPECT_FALSE (scene.render->start (scene.live, test::sineClip (1.0), next.completion(), error));
    EXPECT_EQ (error, busyText);
    EXPECT_TRUE (scene.render->isBusy());

    HoldFixture::hold (false);
    ASSERT_TRUE (test::pumpUntil ([&] { return ! scene.render->isBusy(); }, 10000));
    // At least one call and not exactly one, so the renderer may report itself idle more than
    // once.
    EXPECT_GE (idleCalls, 1);
    // Delivers whatever the worker posted on its way out; a second answer for the cancelled job
    // would raise the count to 2 in the next check.
    test::drainMessages();
    EXPECT_EQ (outcome.calls, 1);

    // The copy stayed, and the next capture renders.
    EXPECT_TRUE (scene.render->hasCopy());
    const auto after = scene.capture (test::sineClip (1.0));
    EXPECT_TRUE (after.error.isEmpty()) << after.error;
}

TEST (ShadowRender, AJobThatNobodyWaitsForAnyMoreIsCancelled)
{
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    Outcome outcome;
    juce::String error;
    // A wanted callback that returns false from the outset does not make start() refuse. The job
    // begins, and is cancelled with its own text once the callback is asked.
    ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (2.0), outcome.completion(), error, [] { return false; }));
    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.calls > 0; }, 10000));
    EXPECT_TRUE (outcome.result.isVoid());
    EXPECT_EQ (outcome.error, "the capture measurement was cancelled: nobody is waiting for it any more");
}

TEST (ShadowRender, AJobIsStoppedOnceItRanLongerThanNinetySeconds)
{
    const struct
    {
        const char* name;
        // Chooses startTask or start. The two have different texts, because only a capture can be
        // made shorter by measuring fewer seconds.
        bool task;
        const char* text;
    } rows[] = {
        { "a capture", false, "the capture render took longer than 90 s and was stopped; measure fewer seconds" },
        { "a task", true, "the measurement took longer than 90 s and was stopped" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The scene's one plug-in keeps the capture row from finishing. The task row never reaches
        // it and holds itself in a loop instead.
        test::HeldScene held;
        auto& clocks = held.clocks;
        auto& scene = held.scene;

        // Every tick asks whether the job is still wanted: that counts the ticks.
        std::atomic<int> ticks { 0 };
        auto wanted = [&ticks] { ++ticks; return true; };
        Outcome outcome;
        juce::String error;
        const bool started = row.task
                                 ? scene.render->startTask ([] (const std::atomic<bool>& cancel)
                                                            {
                                                                // Ends only when the cancel flag is raised, so the
                                                                // wait for the idle renderer below also proves that
                                                                // the time limit raises it.
                                                                while (! cancel.load())
                                                                    juce::Thread::sleep (1);
                                                            },
                                                            outcome.completion(), error, wanted)
                                 : scene.render->start (scene.live, test::sineClip (1.0), outcome.completion(), error, wanted);
        ASSERT_TRUE (started) << error;

        // Moves the clock by exactly the limit. The counter has no step of its own here, so it
        // stands still at that value until the test moves it again.
        clocks.counter += ShadowRender::renderLimitMs;
        const int seen = ticks.load();
        // One tick may have read the clock before it was moved. Waiting for three more makes sure
        // that the new time was judged, and the job left running.
        ASSERT_TRUE (test::pumpUntil ([&] { return ticks.load() >= seen + 3; }, 10000));
        EXPECT_EQ (outcome.calls, 0) << "90000 ms is still allowed";

        // One millisecond past the limit, 90,001 ms, is what stops the job: the comparison is
        // strictly greater.
        clocks.counter += 1;
        ASSERT_TRUE (test::pumpUntil ([&] { return outcome.calls > 0; }, 10000));
        EXPECT_TRUE (outcome.result.isVoid());
        EXPECT_EQ (outcome.error, row.text);
        // The answer comes before the worker is out of the fixture. Letting go and waiting for
        // idle ends the job before the locals its callbacks refer to are gone.
        HoldFixture::hold (false);
        EXPECT_TRUE (test::pumpUntil ([&] { return ! scene.render->isBusy(); }, 10000));
    }
}

TEST (ShadowRender, ATaskRunsAsAJobAndWhatItThrowsBecomesItsError)
{
    ShadowScene scene;
    // Starts as true, so a task that never ran fails the check as well.
    bool ranOnMessageThread = true;
    Outcome outcome;
    juce::String error;
    ASSERT_TRUE (scene.render->startTask ([&] (const std::atomic<bool>&)
                                          { ranOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread(); },
                                          outcome.completion(), error));
    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.calls > 0; }, 10000));
    EXPECT_FALSE (ranOnMessageThread);
    EXPECT_TRUE (outcome.error.isEmpty());

    const struct
    {
        const char* name;
        // Called from within the task, on the job's thread. A std::exception adds its what() text
        // after a colon; anything else, like the int here, leaves the bare sentence.
        std::function<void()> throws;
        const char* error;
    } rows[] = {
        { "with a text", [] { throw std::runtime_error ("probe broke"); }, "a plugin threw while it was measured: probe broke" },
        { "without one", [] { throw 42; }, "a plugin threw while it was measured" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Outcome thrown;
        // The same renderer takes both rows, so a task that threw must leave it ready for the next
        // job by the time its completion is called.
        ASSERT_TRUE (scene.render->startTask ([&] (const std::atomic<bool>&) { row.throws(); }, thrown.completion(), error));
        ASSERT_TRUE (test::pumpUntil ([&] { return thrown.calls > 0; }, 10000));
        EXPECT_TRUE (thrown.result.isVoid());
        EXPECT_EQ (thrown.error, row.error);
    }
}

TEST (ShadowRender, APlugInThatThrowsWhileRenderingIsNamedAsPassingTheCaptureThrough)
{
    // The chain catches what a plug-in throws in its processing and silences that slot from
    // then on; the capture goes on and says so rather than sounding like the live chain.
    ShadowScene scene;
    scene.add (fixtures::kFxThrow);
    test::setParameter (*scene.live.processorAt (0), "Throw in", 1.0f / 5.0f);
    const auto outcome = scene.capture (test::sineClip (1.0));
    ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
    // A throw is reported in the same words as NaN output, and as the only entry: a reader of the
    // report cannot tell the two apart from this text.
    EXPECT_EQ (textsOf (outcome.result["degraded"]),
               (juce::StringArray { "slot 0 (FxThrow): put out NaN or infinity while the capture rendered; passed through unchanged from then on" }));
}

TEST (ShadowRender, InMessageThreadModeNoWorkerIsMadeAndEverySliceEndsWithTheBlockThatCrossesTwentyMs)
{
    // Declared ahead of the scene so that the variable is set when the renderer is made. The
    // clocks also come first, because the options keep a pointer to them and they must outlive the
    // renderer.
    test::MessageThreadMode mode;
    test::RenderClocks clocks;
    clocks.preciseStepUs = 3000; // every reading is 3 ms on: a slice renders about 7 blocks
    ShadowScene scene (clocks.options());
    ASSERT_TRUE (scene.render->measuresOnMessageThread());
    scene.add (fixtures::kFxGain);
    test::setParameter (*scene.live.processorAt (0), "Gain", test::fixtureGain (-6.0f));

    std::optional<bool> analysedOnMessageThread;
    const auto outcome = scene.capture (test::sineClip (2.0), [&] (const Clip&, juce::DynamicObject&)
    {
        analysedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    });
    ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
    EXPECT_EQ (analysedOnMessageThread, std::optional<bool> (true));
    EXPECT_NEAR (ShadowScene::levelChange (outcome.result, 0), -6.0, 0.1);
    // A slice ends after the block that takes it to 20 ms or beyond, not before it. With 3 ms a
    // reading, seven steps make 21 ms, and no slice may overshoot by more than one step.
    EXPECT_GE (scene.render->longestSliceMs(), ShadowRender::sliceMs);
    EXPECT_LE (scene.render->longestSliceMs(), ShadowRender::sliceMs + 3.0);
    // Counted on the stepped clock and not in real time, so the bound does not depend on how fast
    // the machine renders.
    EXPECT_GT ((double) outcome.result["timing_ms"]["message_thread"], 100.0);
}

TEST (ShadowRender, TheRackClosingDuringASliceCancelsWithTheClosingTextAndFreesTheCopy)
{
    test::MessageThreadMode mode;
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    Outcome outcome;
    juce::String error;
    // The render calls this on the message thread, inside the slice that finishes it.
    auto closeInside = [&] (const Clip&, juce::DynamicObject&) { scene.render->rackClosing(); };
    // The empty argument is the wanted callback, which leaves the job without one; the hook that
    // closes the rack goes in as the analysis.
    ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (1.0), outcome.completion(), error, {}, closeInside));
    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.calls > 0; }, 60000));
    EXPECT_TRUE (outcome.result.isVoid());
    // The audio was fully rendered by then, yet the closing wins: the finished report is dropped
    // and the caller gets the cancellation.
    EXPECT_EQ (outcome.error, closingText);
    // The copy was in use when closing was asked for, so it has to be freed after the slice has
    // unwound and still before this check.
    EXPECT_FALSE (scene.render->hasCopy());
    EXPECT_TRUE (scene.render->isClosing());
}

TEST (ShadowRender, AnOverrideHookWorksOnTheCopyAloneForThatCaptureOnly)
{
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    test::setParameter (*scene.live.processorAt (0), "Gain", test::fixtureGain (-12.0f));

    juce::String error;
    // Returns the report directly, with no completion and no pumping by the test, and leaves the
    // renderer idle on return.
    const auto result = test::renderNow (*scene.render, scene.live, test::sineClip (2.0), error);
    ASSERT_TRUE (error.isEmpty()) << error;
    EXPECT_NEAR (ShadowScene::levelChange (result, 0), -12.0, 0.1);
    EXPECT_FALSE (scene.render->isBusy());

    // An override hook works on the copy alone, for that call only; its text refuses the capture.
    int hookCalls = 0;
    const auto refused = test::renderNow (*scene.render, scene.live, test::sineClip (1.0), error, [&] (RackChain& copy)
    {
        ++hookCalls;
        EXPECT_NE (&copy, &scene.live);
        // A text that is not empty stops the capture before it renders and becomes the error as it
        // stands.
        return juce::String ("no such preset");
    });
    EXPECT_TRUE (refused.isVoid());
    EXPECT_EQ (error, "no such preset");
    // The error still holds the refusal from above, so the empty text expected next shows that a
    // successful call clears it. The hook count staying at 1 shows that the hook was not kept.
    test::renderNow (*scene.render, scene.live, test::sineClip (1.0), error);
    EXPECT_TRUE (error.isEmpty()) << error;
    EXPECT_EQ (hookCalls, 1);
}

TEST (ShadowRender, ReleasingTheCopyWhenIdleFreesItOnlyWhenNotKeptAndNothingRuns)
{
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    // The report is not needed; the capture is run for the copy it leaves behind.
    scene.capture (test::sineClip (1.0));
    ASSERT_TRUE (scene.render->hasCopy());
    // The argument says whether the copy is to be kept. Nothing runs during either call, so the
    // flag alone decides between them.
    scene.render->releaseCopyIfIdle (true);
    EXPECT_TRUE (scene.render->hasCopy());
    scene.render->releaseCopyIfIdle (false);
    EXPECT_FALSE (scene.render->hasCopy());
}
} // namespace morlex

namespace morlex
{
namespace
{
/** A stereo tone of 0.1 amplitude: value (i) of each sample. */
juce::AudioBuffer<float> toneOf (int samples, const std::function<double (int)>& value)
{
    // Both channels get the same samples, so either one has the peak that the test expects.
    juce::AudioBuffer<float> buffer (2, samples);
    for (int i = 0; i < samples; ++i)
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, i, (float) (0.1 * value (i)));
    return buffer;
}

// Phase in radians at a sample index, 0 at index 0. Negative indices work too, which lets a tone
// be lined up on its last sample.
double phaseOf (double hz, int sample) { return juce::MathConstants<double>::twoPi * hz * sample / test::shadowRate; }

TransportPoint playedFrom (juce::int64 offset, juce::int64 hostSamples)
{
    // The offset counts samples within the clip and the host time is where the timeline stood
    // there; a later point that does not follow on from the earlier one marks a join.
    TransportPoint point;
    point.offset = offset;
    point.position.setTimeInSamples (hostSamples);
    point.position.setIsPlaying (true);
    return point;
}
} // namespace

TEST (ShadowRender, NeitherTheStartOfACaptureNorItsJoinsMakeATruePeak)
{
    // Every clip is a tone of 0.1 (-20 dBFS); where the capture starts or joins, the tone
    // jumps, and an oversampling filter rings on the jump.
    constexpr int half = 24000;
    // A cosine begins at its crest, so the clip goes from silence to 0.1 in one sample.
    const auto midCycle = toneOf (2 * half, [] (int i) { return std::cos (phaseOf (997.0, i)); });
    // The first piece ends on its crest, the second starts in its trough.
    auto joined = toneOf (2 * half, [] (int i)
    {
        // Sample 23,999 has phase 0 and the value +0.1, sample 24,000 the value -0.1: a jump of
        // 0.2 within one sample, the largest this tone can make.
        return i < half ? std::cos (phaseOf (997.0, i - (half - 1))) : -std::cos (phaseOf (997.0, i - half));
    });
    // A tone whose crests fall between samples: its samples reach 0.0707 (-23 dBFS) only.
    const auto between = toneOf (2 * half, [] (int i) { return std::sin (phaseOf (12000.0, i) + 0.25 * juce::MathConstants<double>::pi); });

    const struct
    {
        const char* name;
        const juce::AudioBuffer<float>& samples;
        // The second clip's host time should reach 72,000 at the join but reads 480,000, which is
        // how the renderer can know that two pieces meet there.
        std::vector<TransportPoint> points;
    } clips[] = {
        { "a tone that starts mid-cycle", midCycle, {} },
        { "two pieces of a tone joined", joined, { playedFrom (0, 48000), playedFrom (half, 480000) } },
        { "a tone whose crests fall between samples", between, {} },
    };
    // The latency fixture delays the output, so the start and the join reach the output meter
    // later than the input meter and have to be allowed for at the shifted place.
    for (const auto* bundle : { fixtures::kFxGain, fixtures::kFxLatency })
        for (const auto& clip : clips)
        {
            SCOPED_TRACE (juce::String (bundle) + ": " + clip.name);
            ShadowScene scene;
            scene.add (bundle);
            Clip captured;
            captured.buffer = clip.samples;
            captured.transport = clip.points;
            const auto outcome = scene.capture (captured);
            ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
            for (const auto* side : { "input", "output" })
            {
                const auto truePeak = (double) outcome.result[side]["true_peak_dbtp"];
                // The lower bound rejects a reading of the samples alone, near -23 dB for the
                // third clip; the upper one leaves 0.05 dB, too little for a filter ringing on a
                // jump.
                EXPECT_GE (truePeak, -20.15) << side;
                EXPECT_LE (truePeak, -19.95) << side;
            }
        }
}
} // namespace morlex
