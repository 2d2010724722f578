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

    struct Run
    {
        juce::String output;
        juce::StringArray sent; // the texts the AI service stand-in was given
    };
    const auto run = [&screen]
    {
        Run result;
        test::ScriptedService service ([] (const test::ScriptedService::Request&)
        {
            return test::ScriptedService::Answer { 200, R"({"runId": "run-1", "state": "done", "text": "Heard you.", "status": "completed"})" };
        });
        const test::TemporaryFolder data;
        const auto config = data.get().getChildFile ("chat.json");
        config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + service.endpoint()
                                + R"(", "access_token": "focus-token", "allow_local_http": true})");
        ChildProcessRunner host;
        if (host.start ({ "/usr/bin/env", "-u", "MORLEX_NO_HUB", "-u", "MORLEX_HUB_DIR", "-u", "MORLEX_WEBVIEW_PATH",
                          "-u", "MORLEX_CHAT_LOG_DIR", "DISPLAY=" + screen.display(),
                          "MORLEX_DATA_DIR=" + data.get().getFullPathName(),
                          "MORLEX_CHAT_CONFIG=" + config.getFullPathName(),
                          "MORLEX_HUB_FILE=" + data.get().getChildFile ("hub.json").getFullPathName(),
                          HALVARDIN_PLAIN_TOP_LEVEL_HOST, fixtures::kHalvardin, "hello", " world" },
                        ChildProcessRunner::Output::capture)
                .failed())
            return result;
        const auto exit = host.waitForExit (120000);
        result.output = host.capturedOutput();
        if (! exit.has_value())
            result.output << "\n(the host did not end)";
        else if (! (*exit == ChildProcessRunner::Exit { ChildProcessRunner::Exit::How::exited, 0 }))
            result.output << "\n(the host failed)";
        // What the rack said about itself and its chat, for a failure to show.
        for (const auto& file : data.get().findChildFiles (juce::File::findFiles, true, "*.log"))
            result.output << "\n--- " << file.getFileName() << "\n" << file.loadFileAsString().getLastCharacters (3000);
        for (const auto& request : service.requests())
            if (request.path == "/v1/runs")
                result.sent.add (request.bodyText);
        return result;
    };

    // On a busy machine the framework's embedding may leave the web view's first request for
    // the keys unanswered, so that no click gives the composer its caret: the whole scene is
    // played again then, a few times at most. Without the caret's keys it never passes.
    Run result;
    for (int attempt = 0; attempt < 3; ++attempt)
        if (! (result = run()).output.contains ("clicked view=none"))
            break;

    const auto& output = result.output;
    ASSERT_TRUE (output.contains ("\ndone\n")) << output;
    // The window manager did move the focus away and back.
    EXPECT_TRUE (output.contains ("step away focus=out")) << output;
    EXPECT_TRUE (output.contains ("step back focus=in")) << output;
    // The composer's caret brought the keys to the web view, and they came back with the window.
    EXPECT_TRUE (output.contains ("clicked view=keys")) << output;
    EXPECT_TRUE (output.contains ("back view=keys")) << output;
    ASSERT_EQ (result.sent.size(), 1) << "the message never reached the service\n" << output;
    EXPECT_TRUE (result.sent[0].contains ("\"hello world\"")) << result.sent[0];
}
} // namespace morlex
