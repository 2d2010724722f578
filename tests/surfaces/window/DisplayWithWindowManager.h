#pragma once

#include "catalogue/ChildProcessRunner.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <thread>

#include <unistd.h>

namespace morlex::test
{
/** A display of the test's own, with a window manager on it, that outlives the host it
    serves: a host killed on it leaves its helpers with a display, so only their own ends
    can take them. */
class DisplayWithWindowManager final
{
public:
    /** `none`: a bare display, for a test that moves the focus itself. */
    enum class Manager { openbox, none };

    explicit DisplayWithWindowManager (Manager withManager = Manager::openbox)
    {
        // A display number far from the ones other tests and xvfb-run take; ":0" above all
        // is where the framework goes when DISPLAY is empty, as a test of its own sets it.
        for (int attempt = 0; attempt < 20 && name.isEmpty(); ++attempt)
        {
            const auto number = 300 + (int) ((::getpid() + attempt * 37) % 600);
            if (juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists())
                continue;
            if (server.start ({ "/usr/bin/Xvfb", ":" + juce::String (number), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                "-noreset" })
                    .failed())
                return;
            const auto socket = juce::File ("/tmp/.X11-unix/X" + juce::String (number));
            for (int i = 0; i < 100 && name.isEmpty(); ++i)
            {
                if (server.waitForExit (100).has_value())
                    break; // taken meanwhile: the next number
                if (socket.exists())
                    name = ":" + juce::String (number);
            }
            if (name.isEmpty())
                server.kill();
        }
        if (name.isEmpty() || withManager == Manager::none)
            return;
        manager.start ({ "/usr/bin/env", "DISPLAY=" + name, "/usr/bin/openbox", "--sm-disable" });
        std::this_thread::sleep_for (std::chrono::milliseconds (500)); // the manager takes the screen
    }

    ~DisplayWithWindowManager()
    {
        manager.kill();
        server.kill();
    }

    /** Whether Xvfb and openbox are installed. */
    static bool canRun() { return juce::File ("/usr/bin/Xvfb").existsAsFile() && juce::File ("/usr/bin/openbox").existsAsFile(); }

    /** ":<n>", or "" when the display could not be started. */
    const juce::String& display() const noexcept { return name; }

private:
    ChildProcessRunner server, manager;
    juce::String name;
};

} // namespace morlex::test
