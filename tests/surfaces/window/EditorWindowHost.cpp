// A host of the tests' own for the rack's window: loads a plug-in bundle through the
// framework's VST3 hosting, opens its editor in a window of its own twice, each time until
// the window shows something, takes a picture of it from the X server, and prints what the
// picture holds:
//   round <n> background=<pixels> page=<pixels> white=<pixels> other=<pixels> flash=<pixels>
// "page" counts pixels of the page's own text colour, "white" those of the fallback text, and
// "flash" the most light pixels any picture held before the window showed something.
#include "WindowPicture.h"
#include "support/HostedPlugins.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <iostream>

namespace
{
int ignoreErrors (Display*, XErrorEvent*) { return 0; }
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: " << argv[0] << " <plug-in bundle> <picture file prefix>\n";
        return 2;
    }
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

    for (int round = 1; round <= 2; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        if (editor == nullptr)
            return 1;
        juce::DocumentWindow window ("Host", juce::Colours::grey, juce::DocumentWindow::allButtons, true);
        window.setUsingNativeTitleBar (false);
        window.setContentNonOwned (editor.get(), true);
        window.setTopLeftPosition (10, 10);
        window.setVisible (true);

        morlex::test::WindowPicture counts;
        const auto file = juce::File (juce::String (argv[2]) + juce::String (round) + ".png");
        int flash = 0;
        morlex::test::pumpUntil ([&]
        {
            XSync (display, False);
            counts = morlex::test::WindowPicture::take (display, editor->getScreenBounds());
            if (! counts.showsSomething())
                flash = std::max (flash, counts.light);
            return counts.showsSomething();
        }, 30000);
        // The page's first state answer comes through the bridge a moment after it first draws.
        morlex::test::pumpMessages (1500);
        XSync (display, False);
        counts = morlex::test::WindowPicture::take (display, editor->getScreenBounds(), file);
        std::cout << "round " << round << " background=" << counts.background << " page=" << counts.page
                  << " white=" << counts.white << " other=" << counts.other << " flash=" << flash << std::endl;

        window.clearContentComponent();
        plugin->editorBeingDeleted (editor.get());
        editor.reset();
        morlex::test::pumpMessages (300);
    }

    plugin.reset();
    XCloseDisplay (display);
    return 0;
}
