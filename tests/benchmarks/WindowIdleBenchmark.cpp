// What the rack's window costs: a rack in this process, its editor held in a plain X11
// top-level window of the benchmark's own as a DAW holds a plug-in's view, and a -20 dBFS sine
// played through the rack on an audio thread of the benchmark's. Measures the share of a core of
// the web-view helper's processes (the helper and WebKit's own, its process group) with the
// window open and with its top-level unmapped (a DAW that hides or minimises the window), for an
// empty rack and for 16 slots of Debian's zam-plugins with the chat working (a turn that runs on,
// its working row animated); also the host's own share, and the open window's whole cost in
// silence as before. Needs an X display (run it under xvfb-run).
#include "FixturePaths.h"
#include "plugin/RackProcessor.h"
#include "support/HostedPlugins.h"
#include "support/ScratchSpace.h"
#include "support/ScriptedService.h"
#include "surfaces/window/WindowPicture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

namespace
{
constexpr int measureMs = 10000;
constexpr double idleGoal = 0.2;    // the open window's whole cost in silence
constexpr double openGoal = 0.15;   // the helper's processes, window open, audio playing
constexpr double hiddenGoal = 0.03; // the same, window hidden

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

/** The host's audio thread: 512-sample blocks at 48 kHz in real time, a 997 Hz sine at -20 dBFS
    while playing, silence otherwise. */
class AudioThread final
{
public:
    explicit AudioThread (juce::AudioProcessor& processorToPlay) : processor (processorToPlay)
    {
        thread = std::thread ([this] { run(); });
    }

    ~AudioThread()
    {
        stopping = true;
        thread.join();
    }

    std::atomic<bool> playing { false };

private:
    void run()
    {
        constexpr int block = 512;
        constexpr double rate = 48000.0;
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        double phase = 0.0;
        const auto step = std::chrono::duration<double> (block / rate);
        auto next = std::chrono::steady_clock::now();
        while (! stopping)
        {
            for (int i = 0; i < block; ++i)
            {
                const auto sample = playing ? (float) (0.1 * std::sin (phase)) : 0.0f;
                phase = std::fmod (phase + 2.0 * juce::MathConstants<double>::pi * 997.0 / rate, 2.0 * juce::MathConstants<double>::pi);
                buffer.setSample (0, i, sample);
                buffer.setSample (1, i, sample);
            }
            processor.processBlock (buffer, midi);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (step);
            std::this_thread::sleep_until (next);
        }
    }

    juce::AudioProcessor& processor;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

int ignoreErrors (Display*, XErrorEvent*) { return 0; }

/** The AI service's side of a turn that runs on: it thinks, and answers each poll a little later. */
morlex::test::ScriptedService::Answer keepThinking (const morlex::test::ScriptedService::Request& request)
{
    const juce::String running = R"({"runId": "run-1", "state": "running", "phase": "thinking"})";
    if (request.path == "/v1/runs")
        return { 200, running };
    if (request.path.endsWith ("/cancel"))
        return { 200, R"({"runId": "run-1", "state": "cancelled"})" };
    return { 200, running, 500 };
}

/** Up to 16 of Debian's zam-plugins, in name order. */
juce::Array<juce::File> zamPlugins()
{
    auto found = juce::File ("/usr/lib/vst3").findChildFiles (juce::File::findDirectories, false, "Za*.vst3");
    found.sort();
    found.removeRange (16, found.size());
    return found;
}

void print (const char* what, const Shares& shares, double goal)
{
    std::printf ("  %-38s helper and WebKit %6.3f of a core (goal: at most %.2f), host %6.3f\n", what, shares.helpers,
                 goal, shares.host);
}

/** One rack with its window in a top-level of its own; shown or hidden as a DAW does it. */
struct Scene
{
    Scene (Display* x, std::unique_ptr<morlex::RackProcessor> processor) : display (x), rack (std::move (processor))
    {
        rack->prepareToPlay (48000.0, 512);
        audio = std::make_unique<AudioThread> (*rack);
    }

    ~Scene()
    {
        closeWindow();
        audio.reset();
        rack->releaseResources();
    }

    bool openWindow()
    {
        top = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1100, 760, 0, 0, 0);
        XMapWindow (display, top);
        XSync (display, False);
        editor.reset (rack->createEditorIfNeeded());
        editor->setVisible (true);
        editor->addToDesktop (0, (void*) top);
        const auto shown = morlex::test::pumpUntil ([this]
        {
            XSync (display, False);
            return morlex::test::WindowPicture::take (display, editor->getScreenBounds()).showsPage();
        }, 30000);
        // The page's first state answers and its fonts come in its first seconds, and its first
        // opening scans the computer's plug-ins, which the page follows as it goes.
        morlex::test::pumpMessages (3000);
        morlex::test::pumpUntil ([this] { return ! (bool) rack->getTools().scanState()["running"]; }, 60000);
        morlex::test::pumpMessages (2000);
        return shown;
    }

    /** How long the page took to show again, in ms; -1 when it did not within 10 s. */
    double showWindow (bool shown)
    {
        shown ? XMapWindow (display, top) : XUnmapWindow (display, top);
        XSync (display, False);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto back = shown && morlex::test::pumpUntil ([this]
        {
            XSync (display, False);
            return morlex::test::WindowPicture::take (display, editor->getScreenBounds()).showsPage();
        }, 10000);
        const auto took = juce::Time::getMillisecondCounterHiRes() - start;
        // The editor notices within a quarter of a second; the page settles in a few more.
        morlex::test::pumpMessages (3000);
        return back ? took : -1.0;
    }

    void closeWindow()
    {
        if (editor == nullptr)
            return;
        rack->editorBeingDeleted (editor.get());
        editor.reset();
        XDestroyWindow (display, top);
        XSync (display, False);
        morlex::test::pumpMessages (1500);
    }

    Display* display;
    std::unique_ptr<morlex::RackProcessor> rack;
    std::unique_ptr<AudioThread> audio;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    Window top = 0;
};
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
    ::setenv ("MORLEX_WEBVIEW_PATH", HALVARDIN_WEBVIEW_HELPER, 1);
    ::setenv ("MORLEX_NO_HUB", "1", 1);

    std::printf ("over %d s each, in shares of one core:\n", measureMs / 1000);
    {
        std::printf ("an empty rack\n");
        Scene scene (display, std::make_unique<morlex::RackProcessor>());
        morlex::test::pumpMessages (2000);
        const auto silentWithout = measure();
        scene.audio->playing = true;
        const auto playingWithout = measure();
        scene.audio->playing = false;
        if (! scene.openWindow())
        {
            std::fprintf (stderr, "the page did not show\n");
            return 1;
        }
        const auto silentOpen = measure();
        std::printf ("  silence, window open: host %6.3f (without the window %6.3f), helper and WebKit %6.3f:\n"
                     "    the open window costs %6.3f of a core (goal: at most %.1f)\n",
                     silentOpen.host, silentWithout.host, silentOpen.helpers,
                     silentOpen.host - silentWithout.host + silentOpen.helpers, idleGoal);
        scene.audio->playing = true;
        morlex::test::pumpMessages (2000);
        print ("playing, window open:", measure(), openGoal);
        scene.showWindow (false);
        print ("playing, window hidden:", measure(), hiddenGoal);
        const auto back = scene.showWindow (true);
        print ("playing, window shown again:", measure(), openGoal);
        std::printf ("  (the page showed again %.0f ms after its window; -1: not within 10 s)\n", back);
        std::printf ("  (the host plays without the window at %6.3f)\n", playingWithout.host);
    }

    {
        const auto plugins = zamPlugins();
        morlex::test::ScriptedService service (keepThinking);
        const auto config = data.get().getChildFile ("chat.json");
        config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + service.endpoint()
                                + R"(", "access_token": "bench-token", "allow_local_http": true})");
        ::setenv ("MORLEX_CHAT_CONFIG", config.getFullPathName().toRawUTF8(), 1);
        ::setenv ("MORLEX_HUB_DIR", data.get().getChildFile ("hubs").getFullPathName().toRawUTF8(), 1);
        ::unsetenv ("MORLEX_NO_HUB");

        auto rack = std::make_unique<morlex::RackProcessor>();
        rack->prepareToPlay (48000.0, 512);
        for (const auto& bundle : plugins)
            if (const auto description = morlex::test::describePlugin (bundle.getFullPathName()))
                if (auto instance = morlex::test::createPlugin (bundle.getFullPathName(), 48000.0, 512))
                    rack->getChain().insertSlot (rack->getChain().makeSlot (std::move (instance), *description), 0);
        std::printf ("%d slots of zam-plugins, the chat %s\n", rack->getChain().size(),
                     rack->getChat() != nullptr ? "working on a turn" : "missing (no turn)");
        Scene scene (display, std::move (rack));
        if (auto* chat = scene.rack->getChat())
            chat->send ("make it warmer");
        scene.audio->playing = true;
        if (! scene.openWindow())
        {
            std::fprintf (stderr, "the page did not show\n");
            return 1;
        }
        print ("playing, chat working, window open:", measure(), openGoal);
        scene.showWindow (false);
        print ("playing, chat working, window hidden:", measure(), hiddenGoal);
        if (auto* chat = scene.rack->getChat())
            std::printf ("  (the chat was %s at the end)\n", chat->isBusy() ? "still working" : "no longer working");
    }
    XCloseDisplay (display);
    return 0;
}
