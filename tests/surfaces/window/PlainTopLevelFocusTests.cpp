#include "DisplayWithWindowManager.h"
#include "FixturePaths.h"
#include "catalogue/ChildProcessRunner.h"
#include "support/ScratchSpace.h"
#include "support/ScriptedService.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (HostedWindowFocus, KeysReachTheComposerAgainWhenItsWindowIsActivatedAgainWithoutAClick)
{
    if (! test::DisplayWithWindowManager::canRun())
        GTEST_SKIP() << "needs Xvfb and openbox (Debian's xvfb and openbox packages)";
    const test::DisplayWithWindowManager screen;
    if (screen.display().isEmpty())
        GTEST_SKIP() << "Xvfb with openbox could not be started here";

    test::ScriptedService service ([] (const test::ScriptedService::Request&)
    {
        return test::ScriptedService::Answer { 200, R"({"runId": "run-1", "state": "done", "text": "Heard you.", "status": "completed"})" };
    });
    const test::TemporaryFolder data;
    const auto config = data.get().getChildFile ("chat.json");
    ASSERT_TRUE (config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + service.endpoint()
                                         + R"(", "access_token": "focus-token", "allow_local_http": true})"));

    ChildProcessRunner host;
    ASSERT_TRUE (host.start ({ "/usr/bin/env", "-u", "MORLEX_NO_HUB", "-u", "MORLEX_HUB_DIR", "-u", "MORLEX_WEBVIEW_PATH",
                               "-u", "MORLEX_CHAT_LOG_DIR", "DISPLAY=" + screen.display(),
                               "MORLEX_DATA_DIR=" + data.get().getFullPathName(),
                               "MORLEX_CHAT_CONFIG=" + config.getFullPathName(),
                               "MORLEX_HUB_FILE=" + data.get().getChildFile ("hub.json").getFullPathName(),
                               HALVARDIN_PLAIN_TOP_LEVEL_HOST, fixtures::kHalvardin, "hello", " world" },
                             ChildProcessRunner::Output::capture)
                     .wasOk());
    const auto exit = host.waitForExit (120000);
    const auto output = host.capturedOutput();
    ASSERT_TRUE (exit.has_value()) << "the host did not end\n" << output;
    EXPECT_EQ (*exit, (ChildProcessRunner::Exit { ChildProcessRunner::Exit::How::exited, 0 })) << output;
    // The window manager did move the focus away and back.
    EXPECT_TRUE (output.contains ("step away focus=out")) << output;
    EXPECT_TRUE (output.contains ("step back focus=in")) << output;

    juce::StringArray sent;
    for (const auto& request : service.requests())
        if (request.path == "/v1/runs")
            sent.add (request.bodyText);
    ASSERT_EQ (sent.size(), 1) << "the message never reached the service\n" << output;
    EXPECT_TRUE (sent[0].contains ("\"hello world\"")) << sent[0];
}
} // namespace morlex
