/*
 * Checks which thread a capture or task runs on, and that captures stay apart from a live chain in
 * use. Code passed to the renderer runs on its worker and records that thread's stack size and
 * scheduling policy, which the test reads once the completion has been counted. A hold in the
 * plug-in and a clock driven by the test decide whether a render falls behind, so the machine's
 * speed has no part in it.
 */
#include "ShadowScene.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

namespace morlex
{
namespace
{
using test::HoldFixture;
using test::Outcome;
using test::ShadowScene;

/** The calling thread's stack size and scheduling policy. */
struct ThreadTraits
{
    // These defaults fail the checks on their own: no stack is large enough at 0, and -1 is no
    // scheduling policy. A query that fails therefore can't pass unnoticed.
    std::size_t stack = 0;
    int policy = -1;
};

ThreadTraits traitsOfThisThread()
{
    ThreadTraits traits;
    pthread_attr_t attributes;
    if (::pthread_getattr_np (::pthread_self(), &attributes) == 0)
    {
        ::pthread_attr_getstacksize (&attributes, &traits.stack);
        ::pthread_attr_destroy (&attributes);
    }
    // The call fills in a priority too, so it needs this structure although the policy is all that
    // is kept.
    sched_param parameters {};
    ::pthread_getschedparam (::pthread_self(), &traits.policy, &parameters);
    return traits;
}
} // namespace

TEST (ShadowRenderConcurrency, ACaptureWorkerStartsLowWithItsOwnStackAndIsRaisedOnceWhenItFallsBehind)
{
    const struct
    {
        const char* name;
        double stallMs; // how long the first block takes on the renderer's clock
        bool raised;
    } rows[] = {
        { "a render faster than real time", 0.0, false },
        { "a render that fell behind after 2 s", 2000.0, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        test::HeldScene held;
        auto& clocks = held.clocks;
        auto& scene = held.scene;

        // Stays empty until the hook has run, which tells a hook that was skipped from one that
        // read odd values.
        std::optional<ThreadTraits> traits;
        Outcome outcome;
        juce::String error;
        ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (1.0), outcome.completion(), error, {},
                                          [&traits] (const Clip&, juce::DynamicObject&) { traits = traitsOfThisThread(); }))
            << error;
        // The clock may move only while the worker is stuck in its first block. Advanced earlier
        // or after the release, the 2000 ms would not count as that block's time.
        ASSERT_TRUE (test::pumpUntil ([] { return HoldFixture::waiting(); }, 10000));
        clocks.advancePreciseMs (row.stallMs);
        HoldFixture::hold (false);
        ASSERT_TRUE (test::pumpUntil ([&] { return outcome.calls > 0; }, 60000));
        ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;

        ASSERT_TRUE (traits.has_value());
        EXPECT_GE (traits->stack, ShadowRender::workerStackBytes);
        // A worker starts as SCHED_BATCH and is raised to SCHED_OTHER. The hook has to run after
        // the raise for the second row to see the new policy.
        EXPECT_EQ (traits->policy, row.raised ? SCHED_OTHER : SCHED_BATCH);
        const auto timing = outcome.result["timing_ms"];
        EXPECT_EQ (timing.hasProperty ("worker_raised_at"), row.raised);
        if (row.raised)
        {
            EXPECT_EQ ((double) timing["worker_raised_at"], row.stallMs);
        }
    }
}

TEST (ShadowRenderConcurrency, ATaskRunsOnAWorkerAtNormalPriorityWithTheSameStack)
{
    ShadowScene scene;
    ThreadTraits traits;
    Outcome outcome;
    juce::String error;
    // Nobody waits for the result of a render here, so the task gets the normal policy from the
    // start instead of being raised later.
    ASSERT_TRUE (scene.render->startTask ([&traits] (const std::atomic<bool>&) { traits = traitsOfThisThread(); },
                                          outcome.completion(), error));
    ASSERT_TRUE (test::pumpUntil ([&] { return outcome.calls > 0; }, 10000));
    EXPECT_GE (traits.stack, ShadowRender::workerStackBytes);
    EXPECT_EQ (traits.policy, SCHED_OTHER);
}

TEST (ShadowRenderConcurrency, CapturesOneAfterAnotherWhileTheLiveChainIsEditedKeepTheirOwnCopy)
{
    ShadowScene scene;
    scene.add (fixtures::kFxGain);
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE (round);
        // The gains run from 0 to -10 dB in steps of 2 dB. With a tolerance of 0.1 dB, a copy
        // still holding the previous round's gain fails.
        const float db = -2.0f * (float) round;
        test::setParameter (*scene.live.processorAt (0), "Gain", test::fixtureGain (db));
        Outcome outcome;
        juce::String error;
        ASSERT_TRUE (scene.render->start (scene.live, test::sineClip (1.0), outcome.completion(), error)) << error;
        // The live chain plays on meanwhile; the copy is the worker's alone.
        while (outcome.calls == 0)
        {
            test::playOnce (scene.live);
            test::pumpMessages (1);
        }
        ASSERT_TRUE (outcome.error.isEmpty()) << outcome.error;
        EXPECT_NEAR (ShadowScene::levelChange (outcome.result, 0), db, 0.1);
    }
}
} // namespace morlex
