/*
 * Sends plugin probes through the asynchronous describe_plugin call and checks how each answer
 * arrives: later from the capture worker, at once from the stored file, with a failure text when
 * the plugin throws, or as a cancellation error. Each test registers a fixture with its ProbeScene
 * and passes a callback that fills a local var. That var stays void until the answer comes, so the
 * tests pump messages until it changes.
 */
#include "agent/ProbeScene.h"
#include "support/HostedPlugins.h"

#include "FixturePaths.h"

#include <gtest/gtest.h>

namespace morlex
{
namespace
{
juce::var probeArgs (const juce::String& pluginId)
{
    // JSON::toString adds the quotes and escapes the id, so an id holding a quote or a backslash
    // still parses.
    return juce::JSON::parse ("{\"plugin_id\": " + juce::JSON::toString (pluginId) + ", \"probe\": true}");
}
} // namespace

TEST (ProbeQueueConcurrency, AProbeRunsOnTheCaptureWorkerAndIsThenAnsweredFromTheStore)
{
    test::ProbeScene scene (0, test::ProbeScene::Renderer::capture);
    const auto id = scene.know (fixtures::kFxGain);

    juce::var answer;
    scene.tools->callAsync ("describe_plugin", probeArgs (id), [&] (const juce::var& a) { answer = a; }, {});
    EXPECT_TRUE (answer.isVoid()); // queued: the worker measures while the message thread goes on
    ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 120000));
    ASSERT_TRUE ((bool) answer["ok"]) << toJsonText (answer);
    EXPECT_EQ ((juce::int64) answer["result"]["revision"], (juce::int64) scene.revision());
    EXPECT_TRUE (answer["result"]["measured"]["as_loaded"].isObject());
    EXPECT_EQ (answer["result"]["measured"]["params"][0]["name"].toString(), "Gain");
    // The second call is answered from this file, so the test ends here if it is absent.
    ASSERT_TRUE (scene.cacheFileOf (fixtures::kFxGain).existsAsFile());

    // Stored now: answered at once, not queued.
    juce::var again;
    scene.tools->callAsync ("describe_plugin", probeArgs (id), [&] (const juce::var& a) { again = a; }, {});
    // Nothing pumps messages in between, so the callback must have run before callAsync returned.
    ASSERT_FALSE (again.isVoid());
    // Compared as text because juce::var compares objects by identity, not by content.
    EXPECT_EQ (toJsonText (again["result"]["measured"]), toJsonText (answer["result"]["measured"]));
}

TEST (ProbeQueueConcurrency, APluginThatThrowsWhileProbedIsStillDescribed)
{
    // Its "Throw in" switch, probed position by position, reaches "Process".
    for (const auto queued : { false, true })
    {
        SCOPED_TRACE (queued ? "on the capture worker" : "at once");
        test::ProbeScene scene (0, queued ? test::ProbeScene::Renderer::capture : test::ProbeScene::Renderer::none);
        const auto id = scene.know (fixtures::kFxThrow);
        juce::var answer;
        scene.tools->callAsync ("describe_plugin", probeArgs (id), [&] (const juce::var& a) { answer = a; }, {});
        ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 120000));
        // A failed measurement does not fail the call: the reason takes the place of the measured
        // object, and the rest of the description still arrives.
        ASSERT_TRUE ((bool) answer["ok"]) << toJsonText (answer);
        EXPECT_EQ (answer["result"]["measured"].toString(),
                   "could not measure: the plugin threw while it processed audio: fixture refuses to process audio");
        EXPECT_EQ ((int) answer["result"]["param_count"], 3);
        EXPECT_FALSE (scene.cacheFileOf (fixtures::kFxThrow).exists());
    }
}

TEST (ProbeQueueConcurrency, AProbeNobodyWaitsForOrWhoseRackClosesIsCancelled)
{
    {
        test::ProbeScene scene (0, test::ProbeScene::Renderer::capture);
        const auto id = scene.know (fixtures::kFxEffects);
        std::atomic<bool> wanted { true };
        juce::var answer;
        scene.tools->callAsync ("describe_plugin", probeArgs (id), [&] (const juce::var& a) { answer = a; },
                                [&] { return wanted.load(); });
        // Withdrawn only after callAsync has returned, so the cancellation meets a probe already
        // under way.
        wanted = false; // the first step is on the worker by now
        ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 120000));
        EXPECT_EQ (toJsonText (answer),
                   "{\"ok\": false, \"error\": \"the capture measurement was cancelled: nobody is waiting for it any more\"}");
    }
    // A cancelled step stops at its next block; the worker it ran on is gone soon after.
    EXPECT_TRUE (test::pumpUntil ([] { return ShadowRender::liveOrphanCount() == 0; }, 60000));
    {
        test::ProbeScene scene (0, test::ProbeScene::Renderer::capture);
        const auto id = scene.know (fixtures::kFxEffects);
        juce::var answer;
        scene.tools->callAsync ("describe_plugin", probeArgs (id), [&] (const juce::var& a) { answer = a; }, {});
        // An answer already here would mean that closing the rack below interrupts nothing.
        EXPECT_TRUE (answer.isVoid());
        // Destroying the tools must still deliver the pending answer, so the callback's target has
        // to outlive them.
        scene.tools.reset(); // the rack closes while the first step runs
        ASSERT_TRUE (test::pumpUntil ([&] { return ! answer.isVoid(); }, 120000));
        EXPECT_EQ (toJsonText (answer), "{\"ok\": false, \"error\": \"the capture measurement was cancelled: the rack is closing\"}");
        EXPECT_FALSE (scene.cacheFileOf (fixtures::kFxEffects).exists());
        scene.renderer->rackClosing();
    }
    // Checked after the scene's scope has ended, since an abandoned worker can outlast the scene
    // that started it.
    EXPECT_TRUE (test::pumpUntil ([] { return ShadowRender::liveOrphanCount() == 0; }, 60000));
}
} // namespace morlex
