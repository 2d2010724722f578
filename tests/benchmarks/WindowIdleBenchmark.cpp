// What the rack's open window costs while nobody touches it: Halvardin loaded through the
// framework's VST3 hosting, first without its window, then with the window open and its page
// shown. Prints the host's share of a core in both, the web-view helper's processes (the
// helper and WebKit's own, its process group), and the window's whole cost against the goal.
// Needs an X display (run it under xvfb-run).
#include "FixturePaths.h"
#include "support/HostedPlugins.h"
#include "support/ScratchSpace.h"
#include "surfaces/window/WindowPicture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>

#include <unistd.h>

namespace
{
constexpr int measureMs = 10000;
constexpr double goalShare = 0.2;

struct Process
{
    int pid = 0, parent = 0, group = 0;
    juce::String name;
    long long ticks = 0; // user and system time
};

std::vector<Process> processes()
{
    std::vector<Process> all;
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        if (! entry.getFileName().containsOnly ("0123456789"))
            continue;
        // The system reports no size for its files: they are read to their end.
        std::ifstream in (entry.getChildFile ("stat").getFullPathName().toStdString());
        std::string line;
        if (! std::getline (in, line))
            continue;
        const juce::String stat (line);
        juce::StringArray fields;
        fields.addTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
        if (fields.size() < 13)
            continue;
        Process process;
        process.pid = entry.getFileName().getIntValue();
        process.name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
        process.parent = fields[1].getIntValue();
        process.group = fields[2].getIntValue();
        process.ticks = fields[11].getLargeIntValue() + fields[12].getLargeIntValue();
        all.push_back (process);
    }
    return all;
}

/** CPU ticks of this process, and of the helpers' process groups, by pid. */
std::map<int, long long> ticksNow()
{
    std::map<int, long long> ticks;
    const auto self = (int) ::getpid();
    const auto all = processes();
    std::vector<int> helperGroups;
    for (const auto& process : all)
        if (process.parent == self && process.name == "morlex_webview")
            helperGroups.push_back (process.pid);
    for (const auto& process : all)
        if (process.pid == self || std::find (helperGroups.begin(), helperGroups.end(), process.group) != helperGroups.end())
            ticks[process.pid] = process.ticks;
    return ticks;
}

struct Shares
{
    double host = 0, helpers = 0;
};

/** Runs the message loop for the time and returns the shares of a core used meanwhile. */
Shares measure()
{
    const auto before = ticksNow();
    const auto start = juce::Time::getMillisecondCounterHiRes();
    morlex::test::pumpMessages (measureMs);
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    const auto after = ticksNow();
    const auto perSecond = (double) ::sysconf (_SC_CLK_TCK);

    Shares shares;
    for (const auto& [pid, ticks] : after)
    {
        const auto used = (double) (ticks - (before.count (pid) != 0 ? before.at (pid) : 0)) / perSecond / seconds;
        (pid == (int) ::getpid() ? shares.host : shares.helpers) += used;
    }
    return shares;
}

int ignoreErrors (Display*, XErrorEvent*) { return 0; }
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    XSetErrorHandler (ignoreErrors);
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        std::fprintf (stderr, "no X display: run it under xvfb-run\n");
        return 2;
    }
    morlex::test::TemporaryFolder data;
    ::setenv ("MORLEX_DATA_DIR", data.get().getFullPathName().toRawUTF8(), 1);
    ::setenv ("MORLEX_NO_HUB", "1", 1);

    juce::String error;
    auto plugin = morlex::test::createPlugin (morlex::fixtures::kHalvardin, 48000.0, 512, &error);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "cannot load Halvardin: %s\n", error.toRawUTF8());
        return 1;
    }

    morlex::test::pumpMessages (2000);
    const auto without = measure();

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    juce::DocumentWindow window ("Host", juce::Colours::grey, juce::DocumentWindow::allButtons, true);
    window.setContentNonOwned (editor.get(), true);
    window.setVisible (true);
    const auto shown = morlex::test::pumpUntil ([&]
    {
        XSync (display, False);
        return morlex::test::WindowPicture::take (display, editor->getScreenBounds()).showsPage();
    }, 30000);
    if (! shown)
    {
        std::fprintf (stderr, "the page did not show\n");
        return 1;
    }
    // The page's first state answers and its fonts come in its first seconds.
    morlex::test::pumpMessages (3000);
    const auto with = measure();

    window.clearContentComponent();
    plugin->editorBeingDeleted (editor.get());
    editor.reset();
    plugin.reset();
    XCloseDisplay (display);

    const auto cost = (with.host - without.host) + with.helpers;
    std::printf ("idle over %d s, in shares of one core:\n", measureMs / 1000);
    std::printf ("  host without the window:    %6.3f\n", without.host);
    std::printf ("  host with the window open:  %6.3f\n", with.host);
    std::printf ("  helper and WebKit processes: %5.3f\n", with.helpers);
    std::printf ("  the open window costs:      %6.3f of a core (goal: at most %.1f)\n", cost, goalShare);
    return 0;
}
