#include "FixturePaths.h"
#include "catalogue/ChildProcessRunner.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <unistd.h>

namespace morlex
{
namespace
{
struct Round
{
    int background = 0, page = 0, white = 0, other = 0, flash = 0;
};

bool canStartDisplays() { return juce::File ("/usr/bin/xvfb-run").existsAsFile(); }

/** Runs the window host on Halvardin's bundle on an X display of its own, so that no other
    test's window covers the picture; libraryPath, when given, is searched first for shared
    libraries. */
std::vector<Round> showWindowTwice (const juce::File& dataFolder, const juce::String& libraryPath, const juce::String& pictures)
{
    const auto displayNumber = 200 + (int) (::getpid() % 500);
    juce::StringArray command { "/usr/bin/xvfb-run", "-n", juce::String (displayNumber), "-s", "-screen 0 1280x1024x24 -noreset",
                                "/usr/bin/env", "MORLEX_DATA_DIR=" + dataFolder.getFullPathName(), "MORLEX_NO_HUB=1" };
    if (libraryPath.isNotEmpty())
        command.add ("LD_LIBRARY_PATH=" + libraryPath);
    command.addArray ({ HALVARDIN_EDITOR_WINDOW_HOST, fixtures::kHalvardin, pictures });

    // Every wait is bounded: a host that hangs is ended and its output shown, not waited on.
    ChildProcessRunner host;
    EXPECT_TRUE (host.start (command, ChildProcessRunner::Output::capture).wasOk());
    const auto exit = host.waitForExit (120000);
    if (! exit.has_value())
        host.kill();
    const auto output = host.capturedOutput();
    EXPECT_TRUE (exit.has_value()) << "the window host did not end\n" << output;
    if (exit.has_value())
    {
        EXPECT_EQ (*exit, (ChildProcessRunner::Exit { ChildProcessRunner::Exit::How::exited, 0 })) << output;
    }

    std::vector<Round> rounds;
    juce::StringArray lines;
    lines.addLines (output);
    for (const auto& line : lines)
        if (line.startsWith ("round "))
        {
            const auto value = [&line] (const char* name)
            { return line.fromFirstOccurrenceOf (juce::String (" ") + name + "=", false, false).getIntValue(); };
            rounds.push_back ({ value ("background"), value ("page"), value ("white"), value ("other"), value ("flash") });
        }
    return rounds;
}

juce::String processLog (const juce::File& dataFolder)
{
    return dataFolder.getChildFile ("Logs").getChildFile ("halvardin.log").loadFileAsString();
}
} // namespace

TEST (HostedEditor, TheWindowShowsTheServedPageEachTimeItOpens)
{
    if (! canStartDisplays())
        GTEST_SKIP() << "needs xvfb-run";
    test::TemporaryFolder data;
    const auto rounds = showWindowTwice (data.get(), {}, HALVARDIN_TEST_ARTEFACTS "/editor-page-");
    ASSERT_EQ (rounds.size(), 2u);
    for (const auto& round : rounds)
    {
        // The page's dark ground with its own text: neither the framework's blank white nor the fallback label.
        EXPECT_GT (round.page, 0);
        EXPECT_EQ (round.white, 0);
        EXPECT_GT (round.background, round.other);
        // Before the page draws, the window shows its ground, never a light frame of the toolkit's.
        EXPECT_LT (round.flash, (round.background + round.page + round.white + round.other) / 100);
    }
    EXPECT_FALSE (processLog (data.get()).contains ("no usable WebKitGTK"));
}

TEST (HostedEditor, WithoutAUsableWebKitTheWindowSaysWhatToInstall)
{
    if (! canStartDisplays())
        GTEST_SKIP() << "needs xvfb-run";
    test::TemporaryFolder data;
    const auto rounds = showWindowTwice (data.get(), HALVARDIN_NO_WEBKIT_DIR, HALVARDIN_TEST_ARTEFACTS "/editor-fallback-");
    ASSERT_EQ (rounds.size(), 2u);
    for (const auto& round : rounds)
    {
        EXPECT_GT (round.white, 0) << "the white fallback text";
        EXPECT_EQ (round.page, 0);
        EXPECT_GT (round.background, round.other);
    }
    const auto log = processLog (data.get());
    EXPECT_TRUE (log.contains ("[Halvardin] no usable WebKitGTK: the window shows how to get one "
                               "(libwebkit2gtk-4.0.so.37 lacks webkit_settings_new)")) << log;
}
} // namespace morlex
