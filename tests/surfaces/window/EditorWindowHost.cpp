// A host of the tests' own for the rack's window: loads a plug-in bundle through the
// framework's VST3 hosting, opens its editor in a window of its own twice, each time until
// the window shows something, takes a picture of it from the X server, and prints what the
// picture holds:
//   round <n> background=<pixels> page=<pixels> white=<pixels> other=<pixels>
// "page" counts pixels of the page's own text colour, "white" those of the fallback text.
#include "support/HostedPlugins.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
struct Counts
{
    int background = 0, page = 0, white = 0, other = 0;

    int total() const { return background + page + white + other; }
    bool showsSomething() const { return total() > 0 && background * 2 > total() && (page > 0 || white > 0); }
};

int ignoreErrors (Display*, XErrorEvent*) { return 0; }

Counts picture (Display* display, juce::Rectangle<int> area, const juce::File& file)
{
    Counts counts;
    XImage* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                               (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap);
    if (image == nullptr)
        return counts;

    juce::Image copy (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
        {
            const auto pixel = XGetPixel (image, x, y) & 0xffffff;
            copy.setPixelAt (x, y, juce::Colour ((juce::uint32) (0xff000000 | pixel)));
            // The editor's own fill, or the page's window ground once the page has drawn.
            if (pixel == 0x17181c || pixel == 0x131518)
                ++counts.background;
            else if (pixel == 0xeceef0)
                ++counts.page;
            else if (pixel == 0xffffff)
                ++counts.white;
            else
                ++counts.other;
        }
    XDestroyImage (image);

    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (copy, out);
    return counts;
}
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

        Counts counts;
        const auto file = juce::File (juce::String (argv[2]) + juce::String (round) + ".png");
        morlex::test::pumpUntil ([&]
        {
            XSync (display, False);
            counts = picture (display, editor->getScreenBounds(), file);
            return counts.showsSomething();
        }, 30000);
        // The page's first state answer comes through the bridge a moment after it first draws.
        morlex::test::pumpMessages (1500);
        XSync (display, False);
        counts = picture (display, editor->getScreenBounds(), file);
        std::cout << "round " << round << " background=" << counts.background << " page=" << counts.page
                  << " white=" << counts.white << " other=" << counts.other << std::endl;

        window.clearContentComponent();
        plugin->editorBeingDeleted (editor.get());
        editor.reset();
        morlex::test::pumpMessages (300);
    }

    plugin.reset();
    morlex::test::pumpMessages (1500); // the closed windows' views go once they are quiet
    XCloseDisplay (display);
    return 0;
}
