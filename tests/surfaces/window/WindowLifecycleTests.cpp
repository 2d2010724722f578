/*
 * Runs a host program as a separate process through scripted window steps on an X display, and
 * judges it from outside by the "step" lines it prints and the processes it leaves in /proc. A
 * fresh tag in the host's environment passes on to the processes it starts, so host and helpers
 * can be found together. The command is built with that tag, the captured output is parsed into
 * numbers per step, and /proc is polled once the host has ended or been killed. Without the
 * display and window manager the tests skip.
 */
#include "DisplayWithWindowManager.h"
#include "FixturePaths.h"
#include "catalogue/ChildProcessRunner.h"
#include "support/ScratchSpace.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

namespace morlex
{
namespace
{
using test::DisplayWithWindowManager;

bool canRun() { return DisplayWithWindowManager::canRun(); }

/** The processes that carry the tag in their environment: the host and whatever it started. */
juce::Array<int> tagged (const juce::String& tag)
{
    juce::Array<int> found;
    const auto marker = "HALVARDIN_LIFECYCLE_TAG=" + tag;
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        // Process directories have purely numeric names; entries such as "self" would count a
        // process twice.
        if (! entry.getFileName().containsOnly ("0123456789"))
            continue;
        // The system reports no size for its files: they are read to their end. The entries
        // end in nul bytes.
        std::ifstream in (entry.getChildFile ("environ").getFullPathName().toStdString(), std::ios::binary);
        // The whole variable is compared, so a longer tag that starts the same does not match. A
        // process that ended after the listing, or whose file may not be read, yields no variables
        // and is not counted.
        for (std::string variable; std::getline (in, variable, '\0');)
            if (variable == marker.toStdString())
                found.add (entry.getFileName().getIntValue());
    }
    return found;
}

/** True when no tagged process is left within the time. */
bool noneLeft (const juce::String& tag, int withinMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) withinMs;
    for (;;)
    {
        // Looking comes before the check of the clock, so even a limit of 0 ms gets one look.
        if (tagged (tag).isEmpty())
            return true;
        if (juce::Time::getMillisecondCounter() >= until)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

// The numbers of one reported step. The initialiser in stepsIn fills the fields by position, so
// their order here must stay the same as there.
struct Step
{
    int ms = -1, settled = -1, port = 0, answers = 0, helpers = -1;
};

// Groups the reports by step name, in the order they were printed. "step open ms=120 settled=80
// port=41400 answers=1 helpers=1" adds { 120, 80, 41400, 1, 1 } under "open". Other output is
// ignored.
std::map<juce::String, std::vector<Step>> stepsIn (const juce::String& output)
{
    std::map<juce::String, std::vector<Step>> steps;
    juce::StringArray lines;
    lines.addLines (output);
    for (const auto& line : lines)
    {
        if (! line.startsWith ("step "))
            continue;
        // The space before the name keeps "ms" from matching the end of a longer name. A value
        // that is absent reads as 0, not as the -1 that Step starts with.
        const auto value = [&line] (const char* name)
        { return line.fromFirstOccurrenceOf (juce::String (" ") + name + "=", false, false).upToFirstOccurrenceOf (" ", false, false).getIntValue(); };
        steps[line.fromFirstOccurrenceOf ("step ", false, false).upToFirstOccurrenceOf (" ", false, false)].push_back (
            { value ("ms"), value ("settled"), value ("port"), value ("answers"), value ("helpers") });
    }
    return steps;
}

juce::StringArray hostCommand (const juce::String& display, const juce::File& data, const juce::String& tag,
                               const juce::StringArray& steps)
{
    // The order is env's own: removals, then assignments, then the program and its arguments. The
    // changes reach the host alone, not the test process, and since env replaces itself with the
    // program, a later kill hits the host and not a wrapper.
    juce::StringArray command { "/usr/bin/env", "-u", "MORLEX_NO_HUB", "-u", "MORLEX_HUB_DIR", "-u", "MORLEX_WEBVIEW_PATH",
                                "DISPLAY=" + display, "MORLEX_DATA_DIR=" + data.getFullPathName(),
                                "MORLEX_HUB_FILE=" + data.getChildFile ("hub.json").getFullPathName(),
                                "HALVARDIN_LIFECYCLE_TAG=" + tag, HALVARDIN_WINDOW_LIFECYCLE_HOST, fixtures::kHalvardin };
    command.addArray (steps);
    return command;
}
} // namespace

TEST (HostedWindowLifecycle, EveryStepOfTheWindowsLifeIsQuickAndLeavesTheHubAndNoHelperBehind)
{
    if (! canRun())
        GTEST_SKIP() << "needs Xvfb and openbox";
    const DisplayWithWindowManager screen;
    ASSERT_TRUE (screen.display().isNotEmpty()) << "the display did not start";

    struct Case
    {
        const char* what;
        juce::StringArray steps;
    };
    const Case cases[] = {
        { "opened, closed, reopened, closed and unloaded", { "open", "close", "open", "close", "unload" } },
        { "opened and closed twenty times, then once more", { "open", "close", "cycle20", "open", "close", "unload" } },
        { "unloaded at once after the window closed", { "open", "shut" } },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.what);
        const test::TemporaryFolder data;
        // A new tag for each row keeps processes left by one row from being counted against the
        // next.
        const auto tag = juce::Uuid().toString();
        ChildProcessRunner host;
        ASSERT_TRUE (host.start (hostCommand (screen.display(), data.get(), tag, row.steps), ChildProcessRunner::Output::capture).wasOk());
        const auto exit = host.waitForExit (180000);
        const auto output = host.capturedOutput();
        ASSERT_TRUE (exit.has_value()) << "the host did not end\n" << output;
        EXPECT_EQ (*exit, (ChildProcessRunner::Exit { ChildProcessRunner::Exit::How::exited, 0 })) << output;
        EXPECT_TRUE (output.contains ("\nquit\n")) << output;
        EXPECT_TRUE (noneLeft (tag, 1000)) << "processes left: " << tagged (tag).size();

        auto steps = stepsIn (output);
        std::map<juce::String, size_t> seen;
        int hubPort = 0;
        for (const auto& name : row.steps)
        {
            SCOPED_TRACE (name);
            // The nth use of a name in the row is paired with the nth report of it: in the first
            // row the second "open" is checked against steps["open"][1].
            const auto index = seen[name]++;
            // A name that was never reported gets an empty list here, so the test stops with the
            // output instead of reading past the end.
            ASSERT_LT (index, steps[name].size()) << output;
            const auto& step = steps[name][index];
            // Generous bounds: they tell a hang from a step that is done, not fast from slow.
            EXPECT_LT (step.ms, 5000) << output;
            // For these last steps only the time is checked; the helper, port and answer checks
            // below apply while the plugin is still loaded.
            if (name == "unload" || name == "shut")
                continue;
            EXPECT_GE (step.settled, 0) << (name == "open" ? "the page never showed" : "a helper stayed") << "\n" << output;
            // One helper while the window is open, none after "close" or after the twenty rounds
            // of "cycle20".
            EXPECT_EQ (step.helpers, name == "open" ? 1 : 0) << output;
            // The hub answers on the port it had from the start.
            EXPECT_EQ (step.answers, 1) << output;
            // The first step that gets this far sets the port for the rest of the row; a reported
            // 0 fails the check below.
            if (hubPort == 0)
                hubPort = step.port;
            EXPECT_GT (step.port, 0);
            EXPECT_EQ (step.port, hubPort) << output;
        }
    }
}

TEST (HostedWindowLifecycle, AHostKilledWithTheWindowOpenLeavesNoHelperBehind)
{
    if (! canRun())
        GTEST_SKIP() << "needs Xvfb and openbox";
    const DisplayWithWindowManager screen;
    ASSERT_TRUE (screen.display().isNotEmpty()) << "the display did not start";

    const test::TemporaryFolder data;
    const auto tag = juce::Uuid().toString();
    ChildProcessRunner host;
    ASSERT_TRUE (host.start (hostCommand (screen.display(), data.get(), tag, { "open", "hold" }), ChildProcessRunner::Output::capture).wasOk());
    // Waiting for the exit doubles as the pause between looks: 600 rounds of 100 ms give the host
    // about a minute, and a host that ends early stops the loop at once.
    for (int i = 0; i < 600 && ! host.capturedOutput().contains ("holding"); ++i)
        if (host.waitForExit (100).has_value())
            break;
    const auto output = host.capturedOutput();
    ASSERT_TRUE (output.contains ("holding")) << output;
    ASSERT_EQ (stepsIn (output)["open"].size(), 1u);
    EXPECT_EQ (stepsIn (output)["open"][0].helpers, 1) << output;
    // Must be checked before the kill: it proves that the helper carries the tag. Otherwise an
    // empty search afterwards would say nothing about the helper.
    EXPECT_GE (tagged (tag).size(), 2) << "the host and its helper";

    host.kill(); // SIGKILL: the host has no say in what happens next
    EXPECT_TRUE (noneLeft (tag, 1000)) << "processes left: " << tagged (tag).size();
}
} // namespace morlex
