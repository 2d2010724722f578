// A host of the tests' own that takes the rack's window through a script of steps, as a
// user and a host do: it loads a plug-in bundle through the framework's VST3 hosting and
// runs the steps named on its command line, in order:
//   open     opens the editor in a window of its own, until the page shows in it
//   close    closes it, until its helper process has gone
//   cycle20  opens and closes it 20 times in a row, without waiting for anything between
//   unload   deletes the plug-in
//   shut     closes the window and deletes the plug-in at once, its helper still running
//   hold     prints "holding" and runs the message loop until it is killed
// and then quits. After each step it prints one line:
//   step <name> ms=<the step's own calls> settled=<ms until it showed or drained, -1: never>
//        port=<hub port, 0: none> answers=<1 when the hub answered> helpers=<helper children>
// The first line is "pid <its process id>"; the last, "quit", comes just before main returns.
#include "WindowPicture.h"
#include "support/HostedPlugins.h"
#include "surfaces/hub/HubClient.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <fstream>
#include <iostream>

#include <unistd.h>

namespace
{
int ignoreErrors (Display*, XErrorEvent*) { return 0; }

/** The helper programs among this process's children, zombies included: each one still
    unreaped is a helper left behind. */
int helperChildren()
{
    int count = 0;
    const auto self = juce::String ((int) ::getpid());
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        // The system reports no size for its files: they are read to their end.
        std::ifstream in (entry.getChildFile ("stat").getFullPathName().toStdString());
        std::string line;
        std::getline (in, line);
        const auto stat = juce::String (line);
        const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
        const auto name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
        juce::StringArray fields;
        fields.addTokens (afterName, " ", "");
        if (fields.size() > 1 && fields[1] == self && name == "morlex_webview")
            ++count;
    }
    return count;
}

struct Hub
{
    int port = 0;
    bool answers = false;
};

/** Reads the discovery file and asks the hub for its instances from another thread, as a
    client does, while this (the message) thread runs the loop. */
Hub askHub()
{
    Hub hub;
    const auto file = juce::File (juce::SystemStats::getEnvironmentVariable ("MORLEX_HUB_FILE", {}));
    if (! file.existsAsFile())
        return hub;
    const auto discovery = morlex::test::Discovery::read (file);
    hub.port = discovery.port;
    const auto reply = morlex::test::whilePumping ([&]
    {
        return morlex::test::HubClient (discovery.port, discovery.token).request ("hub.instances", {}, {}, 5000);
    }, 8000);
    hub.answers = (bool) reply["ok"];
    return hub;
}

class RackWindow final
{
public:
    explicit RackWindow (juce::AudioPluginInstance& pluginToShow) : plugin (pluginToShow) {}
    ~RackWindow() { close(); }

    bool open()
    {
        editor.reset (plugin.createEditorIfNeeded());
        if (editor == nullptr)
            return false;
        window = std::make_unique<juce::DocumentWindow> ("Host", juce::Colours::grey, juce::DocumentWindow::allButtons, true);
        window->setUsingNativeTitleBar (true);
        window->setContentNonOwned (editor.get(), true);
        window->setTopLeftPosition (10, 10);
        window->setVisible (true);
        return true;
    }

    void close()
    {
        if (editor == nullptr)
            return;
        window->clearContentComponent();
        plugin.editorBeingDeleted (editor.get());
        editor.reset();
        window.reset();
    }

    bool showsPage (Display* display) const
    {
        XSync (display, False);
        return editor != nullptr && morlex::test::WindowPicture::take (display, editor->getScreenBounds()).showsPage();
    }

private:
    juce::AudioPluginInstance& plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<juce::DocumentWindow> window;
};

/** Milliseconds until done() holds, -1 when it did not within the limit. */
int settle (const std::function<bool()>& done, int limitMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    return morlex::test::pumpUntil (done, limitMs) ? (int) (juce::Time::getMillisecondCounter() - start) : -1;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: " << argv[0] << " <plug-in bundle> [open|close|cycle20|unload|shut|hold]...\n";
        return 2;
    }
    std::cout << "pid " << ::getpid() << std::endl;
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    XSetErrorHandler (ignoreErrors); // as hosts do: the framework leaves X errors to its host
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        std::cerr << "no X display\n";
        return 2;
    }

    juce::String error;
    auto plugin = morlex::test::createPlugin (argv[1], 48000.0, 512, &error);
    if (plugin == nullptr)
    {
        std::cerr << "cannot load: " << error << "\n";
        return 1;
    }
    auto window = std::make_unique<RackWindow> (*plugin);

    for (int i = 2; i < argc; ++i)
    {
        const juce::String step (argv[i]);
        const auto start = juce::Time::getMillisecondCounter();
        int settled = 0;
        if (step == "open")
        {
            if (! window->open())
                return 1;
            const auto opened = juce::Time::getMillisecondCounter();
            settled = settle ([&] { return window->showsPage (display); }, 20000);
            std::cout << "step open ms=" << (opened - start);
        }
        else if (step == "close" || step == "cycle20")
        {
            for (int round = 0; round < (step == "close" ? 1 : 20); ++round)
            {
                if (step == "cycle20" && ! window->open())
                    return 1;
                window->close();
            }
            const auto closed = juce::Time::getMillisecondCounter();
            settled = settle ([] { return helperChildren() == 0; }, 10000);
            std::cout << "step " << step << " ms=" << (closed - start);
        }
        else if (step == "unload" || step == "shut")
        {
            window.reset();
            plugin.reset();
            std::cout << "step " << step << " ms=" << (juce::Time::getMillisecondCounter() - start);
        }
        else if (step == "hold")
        {
            std::cout << "holding" << std::endl;
            morlex::test::pumpUntil ([] { return false; }, 1 << 30);
            continue;
        }
        else
        {
            std::cerr << "unknown step " << step << "\n";
            return 2;
        }
        const auto hub = plugin != nullptr ? askHub() : Hub {};
        std::cout << " settled=" << settled << " port=" << hub.port << " answers=" << (hub.answers ? 1 : 0)
                  << " helpers=" << helperChildren() << std::endl;
    }

    window.reset();
    plugin.reset();
    XCloseDisplay (display);
    std::cout << "quit" << std::endl;
    return 0;
}
