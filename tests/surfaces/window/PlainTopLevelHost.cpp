// A host of the tests' own that shows the rack's window as a DAW does: it loads a plug-in
// bundle through the framework's VST3 hosting and puts the editor into a plain X11 top-level
// window made with Xlib, which no framework manages. Then, as a user, through XTest: it
// clicks the composer, types the first words, moves the pointer off the page, activates
// another top-level window, activates its own again without clicking the page, types the
// rest and presses Enter. It prints one
// line per step ("step <name> focus=<in|out>", whether the keyboard focus is in its window),
// whether the web view had the keys after the click and after the return ("clicked view=" and
// "back view=", "keys" or "none") and "done".
#include "WindowPicture.h"
#include "XWindowTree.h"
#include "support/HostedPlugins.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

// Last: Xlib's macros (None, Bool, Status) would otherwise break the headers above.
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace
{
int ignoreErrors (Display*, XErrorEvent*) { return 0; }

Window plainTopLevel (Display* display, const char* title, int x, int y, int width, int height)
{
    const auto window = XCreateSimpleWindow (display, DefaultRootWindow (display), x, y, (unsigned) width, (unsigned) height,
                                             0, 0, 0x303030);
    XStoreName (display, window, title);
    const long pid = (long) ::getpid();
    XChangeProperty (display, window, XInternAtom (display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                     reinterpret_cast<const unsigned char*> (&pid), 1);
    XMapWindow (display, window);
    XSync (display, False);
    return window;
}

/** True when the keyboard focus is the window or inside it. */
bool focusIn (Display* display, Window window)
{
    auto focus = morlex::test::focusedWindow (display);
    for (int depth = 0; depth < 64 && focus > PointerRoot; ++depth, focus = morlex::test::parentWindow (display, focus))
        if (focus == window)
            return true;
    return false;
}

/** True when the keyboard focus is on a window of another process (the web view's, which
    its helper shows), or inside one. */
bool focusInHelpersWindow (Display* display)
{
    const auto pidAtom = XInternAtom (display, "_NET_WM_PID", False);
    auto focus = morlex::test::focusedWindow (display);
    for (int depth = 0; depth < 64 && focus > PointerRoot; ++depth, focus = morlex::test::parentWindow (display, focus))
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, focus, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success
            && data != nullptr)
        {
            const auto pid = format == 32 && count == 1 ? *reinterpret_cast<unsigned long*> (data) : 0;
            XFree (data);
            if (pid != 0)
                return pid != (unsigned long) ::getpid();
        }
    }
    return false;
}

/** Asks the window manager to activate the window, as a task bar or Alt+Tab does. */
void activate (Display* display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // from a pager: the window manager does as it is asked
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (display, DefaultRootWindow (display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync (display, False);
}

void type (Display* display, const juce::String& text)
{
    for (auto c : text)
    {
        const KeySym symbol = c == ' ' ? XK_space : c == '\n' ? XK_Return : (KeySym) c;
        const auto code = XKeysymToKeycode (display, symbol);
        XTestFakeKeyEvent (display, code, True, CurrentTime);
        XTestFakeKeyEvent (display, code, False, CurrentTime);
        XSync (display, False);
        morlex::test::pumpMessages (30);
    }
}

void click (Display* display, juce::Point<int> at)
{
    XTestFakeMotionEvent (display, -1, at.x, at.y, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XSync (display, False);
}

/** The window's place on the screen, frame or not. */
juce::Point<int> screenPosition (Display* display, Window window)
{
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
    return { x, y };
}

void say (Display* display, Window host, const char* step)
{
    std::cout << "step " << step << " focus=" << (focusIn (display, host) ? "in" : "out") << std::endl;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: " << argv[0] << " <plug-in bundle> <first words> <the rest>\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    XSetErrorHandler (ignoreErrors); // as hosts do: the framework leaves X errors to its host
    Display* display = XOpenDisplay (nullptr);
    int xtestEvent = 0, xtestError = 0, major = 0, minor = 0;
    if (display == nullptr || ! XTestQueryExtension (display, &xtestEvent, &xtestError, &major, &minor))
    {
        std::cerr << "no X display with XTest\n";
        return 2;
    }

    juce::String error;
    auto plugin = morlex::test::createPlugin (argv[1], 48000.0, 512, &error);
    if (plugin == nullptr)
    {
        std::cerr << "cannot load: " << error << "\n";
        return 1;
    }
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    if (editor == nullptr)
        return 1;

    const auto host = plainTopLevel (display, "Plain host", 0, 0, editor->getWidth(), editor->getHeight());
    const auto other = plainTopLevel (display, "Another window", 200, 200, 300, 200);
    morlex::test::pumpUntil ([&]
    {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (display, host, &attributes) != 0 && attributes.map_state == IsViewable;
    }, 5000);
    // The host's window is active, as a DAW's is when the user opens a plug-in's window; the
    // editor becomes a child of the plain window, as a plug-in's view does in a DAW.
    activate (display, host);
    morlex::test::pumpUntil ([&] { return focusIn (display, host); }, 3000);
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0, reinterpret_cast<void*> ((juce::pointer_sized_int) host));
    editor->setVisible (true);
    const auto showsPage = [&]
    {
        XSync (display, False);
        const auto at = screenPosition (display, host);
        return morlex::test::WindowPicture::take (display, editor->getLocalBounds() + at).showsPage();
    };
    if (! morlex::test::pumpUntil (showsPage, 30000))
    {
        std::cerr << "the page never showed\n";
        return 1;
    }
    morlex::test::pumpUntil ([&] { return focusIn (display, host); }, 3000);
    say (display, host, "shown");

    // The composer, at the foot of the chat column, takes the caret once the chat says it is
    // available (it is disabled until then), and with the caret the web view takes the keys.
    const auto at = screenPosition (display, host);
    // A click that did not take, as a user sees it, is tried again once the window was
    // activated anew.
    bool caret = false;
    for (int attempt = 0; attempt < 3 && ! caret; ++attempt)
    {
        if (attempt > 0)
        {
            activate (display, other);
            morlex::test::pumpUntil ([&] { return ! focusIn (display, host); }, 2000);
            activate (display, host);
            morlex::test::pumpUntil ([&] { return focusIn (display, host); }, 2000);
            morlex::test::pumpMessages (300);
        }
        click (display, at + juce::Point<int> (200, editor->getHeight() - 76));
        caret = morlex::test::pumpUntil ([&] { return focusInHelpersWindow (display); }, 1500);
    }
    std::cout << "clicked view=" << (caret ? "keys" : "none") << std::endl;
    morlex::test::pumpMessages (300); // the web view takes in that it has the keys
    type (display, argv[2]);
    say (display, host, "typed");

    // The pointer rests outside the page: keys then go where the focus is, not to the window
    // under the pointer.
    XTestFakeMotionEvent (display, -1, DisplayWidth (display, DefaultScreen (display)) - 2,
                          DisplayHeight (display, DefaultScreen (display)) - 2, CurrentTime);
    XSync (display, False);
    activate (display, other);
    morlex::test::pumpUntil ([&] { return ! focusIn (display, host); }, 3000);
    morlex::test::pumpMessages (500);
    say (display, host, "away");

    activate (display, host);
    morlex::test::pumpUntil ([&] { return focusIn (display, host); }, 3000);
    morlex::test::pumpMessages (500);
    say (display, host, "back");
    std::cout << "back view=" << (focusInHelpersWindow (display) ? "keys" : "none") << std::endl;

    type (display, juce::String (argv[3]) + "\n");
    morlex::test::pumpMessages (3000);
    say (display, host, "sent");

    editor->removeFromDesktop();
    plugin->editorBeingDeleted (editor.get());
    editor.reset();
    morlex::test::pumpMessages (300);
    plugin.reset();
    XDestroyWindow (display, other);
    XDestroyWindow (display, host);
    XCloseDisplay (display);
    std::cout << "done" << std::endl;
    return 0;
}
