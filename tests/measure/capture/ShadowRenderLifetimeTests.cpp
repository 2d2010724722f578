/*
 * Checks what becomes of a running capture when its rack closes or its renderer is destroyed.
 * Closing cancels the job and reports that at once, then waits a limited time for the worker. A
 * worker that stops in time leaves nothing behind; one that doesn't is handed, with its copy of
 * the chain, to an orphan that outlives the scene. Across these paths the completion must be
 * called once, with the reason for the cancellation.
 */
#include "ShadowScene.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
using test::HoldFixture;
using test::Outcome;
using test::ShadowScene;

const char* const orphanLine =
    "Halvardin: a capture render did not stop within 250 ms of the rack closing; its copy of the chain goes once it has";
} // namespace

TEST (ShadowRenderLifetime, ARenderThatOutlivesTheRackGoesOnInAnOrphanThatFreesEverythingAndItself)
{
    test::LogCapture log;
    test::RenderClocks clocks;
    clocks.counterStep = 1; // the close's wait reads the counter once a millisecond
    // Held by pointer so that the test can destroy the scene while its render is still stuck.
    auto scene = std::make_unique<ShadowScene> (clocks.options());
    scene->add (fixtures::kFxGain);
    scene->add (fixtures::kFxHold);

    // The hold must be in place before the render starts, or the first block would pass through.
    HoldFixture::Held held;
    Outcome outcome;
    juce::String error;
    ASSERT_TRUE (scene->render->start (scene->live, test::sineClip (2.0), outcome.completion(), error)) << error;
    ASSERT_TRUE (test::pumpUntil ([] { return HoldFixture::waiting(); }, 10000));

    scene->render->rackClosing();
    // No messages are pumped between the close and these checks, so the completion has to come
    // from inside the call.
    EXPECT_EQ (outcome.calls, 1);
    EXPECT_EQ (outcome.error, "the capture measurement was cancelled: the rack is closing");
    EXPECT_EQ (log.countStartingWith (orphanLine), 1);
    EXPECT_EQ (ShadowRender::liveOrphanCount(), 1);
    EXPECT_FALSE (scene->render->hasCopy());
    EXPECT_FALSE (scene->render->isBusy());

    // The rack goes before its render does; the orphan keeps the job and the copy.
    const int blocksBefore = HoldFixture::blocks();
    scene.reset();
    HoldFixture::hold (false);
    ASSERT_TRUE (test::pumpUntil ([] { return ShadowRender::liveOrphanCount() == 0; }, 10000));
    EXPECT_EQ (HoldFixture::blocks(), blocksBefore) << "the worker stopped after the block it was in";
    EXPECT_EQ (outcome.calls, 1);
}

TEST (ShadowRenderLifetime, ARenderThatStopsInTimeAtCloseLeavesNoOrphan)
{
    test::LogCapture log;
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    Outcome outcome;
    juce::String error;
    // Twenty seconds of audio keep the worker busy when the close comes, but nothing holds a
    // block, so it can stop in time.
    ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (20.0), outcome.completion(), error)) << error;
    scene.render->rackClosing();
    EXPECT_EQ (outcome.error, "the capture measurement was cancelled: the rack is closing");
    EXPECT_EQ (ShadowRender::liveOrphanCount(), 0);
    EXPECT_EQ (log.countStartingWith ("Halvardin: a capture render did not stop"), 0);
    EXPECT_FALSE (scene.render->hasCopy());
}

TEST (ShadowRenderLifetime, TheRendererDestroyedFromInsideItsIdleHookTouchesNothingMore)
{
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    // The hook destroys the renderer that is calling it, and the stored function with it. After
    // the call the renderer may not use any of its own members.
    scene.render->setOnIdle ([&] { scene.render.reset(); });
    juce::String error;
    Outcome outcome;
    ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (1.0), outcome.completion(), error));
    scene.render->cancel ("stop");
    // The renderer may already be gone here, so the check reads the outcome, which the test owns.
    EXPECT_EQ (outcome.error, "stop");
    // The hook comes once the worker has stopped, at once or on a later tick.
    EXPECT_TRUE (test::pumpUntil ([&] { return scene.render == nullptr; }, 10000));
    EXPECT_EQ (scene.render, nullptr);
}

TEST (ShadowRenderLifetime, TheRendererDestroyedWhileAJobRunsCancelsItAndFreesTheCopy)
{
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    Outcome outcome;
    juce::String error;
    ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (20.0), outcome.completion(), error)) << error;
    // The destructor has to cancel and report by itself, since nobody called rackClosing first.
    scene.render.reset();
    EXPECT_EQ (outcome.calls, 1);
    EXPECT_EQ (outcome.error, "the capture measurement was cancelled: the rack is closing");
    // Runs messages that are still queued while the outcome exists, so a late one meant for the
    // destroyed renderer would show up in this test.
    test::drainMessages();
}
} // namespace morlex
