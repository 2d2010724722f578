#include "platform/Keyboard.h"
#include "platform/WindowOwnership.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace morlex
{
namespace
{
int ignoreErrors (Display*, XErrorEvent*)
{
    return 0;
}

/** Windows made on a connection of the test's own; each is destroyed with the fixture.
    Outside a standalone app the framework leaves X errors to the host, whose handler the
    fixture stands in for: without a window manager some of the framework's atoms are missing,
    and the default handler would end the process. */
class PlatformX11 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        hostHandler = XSetErrorHandler (ignoreErrors);

        // A server that lost its last client resets, and refuses connections meanwhile.
        for (int attempt = 0; attempt < 40 && display == nullptr; ++attempt)
            if ((display = XOpenDisplay (nullptr)) == nullptr && std::getenv ("DISPLAY") != nullptr)
                juce::Thread::sleep (50);

        if (display == nullptr)
            GTEST_SKIP() << "no X display (run under xvfb-run)";

        pidAtom = XInternAtom (display, "_NET_WM_PID", False);
        activeAtom = XInternAtom (display, "_NET_ACTIVE_WINDOW", False);
    }

    void TearDown() override
    {
        if (display != nullptr)
        {
            for (auto it = windows.rbegin(); it != windows.rend(); ++it)
                XDestroyWindow (display, *it);

            XCloseDisplay (display);
        }

        XSetErrorHandler (hostHandler);
    }

    /** A window below parent (0: the root) that says it belongs to pid (0: says nothing). */
    Window makeWindow (Window parent, unsigned long pid, bool mapped = true)
    {
        const auto window = XCreateSimpleWindow (display, parent != 0 ? parent : DefaultRootWindow (display),
                                                 0, 0, 40, 30, 0, 0, 0);

        if (pid != 0)
            XChangeProperty (display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                             reinterpret_cast<unsigned char*> (&pid), 1);

        if (mapped)
            XMapWindow (display, window);

        XSync (display, False);
        windows.push_back (window);
        return window;
    }

    void setActiveWindow (Window window)
    {
        if (window == 0)
            XDeleteProperty (display, DefaultRootWindow (display), activeAtom);
        else
            XChangeProperty (display, DefaultRootWindow (display), activeAtom, XA_WINDOW, 32, PropModeReplace,
                             reinterpret_cast<unsigned char*> (&window), 1);

        XSync (display, False);
    }

    void setKey (KeySym symbol, bool down)
    {
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, symbol), down ? True : False, CurrentTime);
        XSync (display, False);
    }

    const unsigned long self = (unsigned long) ::getpid();
    const unsigned long stranger = (unsigned long) ::getpid() + 100000;
    XErrorHandler hostHandler = nullptr;
    Display* display = nullptr;
    Atom pidAtom = 0, activeAtom = 0;
    std::vector<Window> windows;
};
} // namespace

TEST_F (PlatformX11, AHintLeadsToItsTopLevelWindowWhenThatIsOurs)
{
    const auto topLevel = makeWindow (0, self);
    const auto inner = makeWindow (makeWindow (topLevel, 0), 0);
    EXPECT_EQ (findHostWindow (inner), topLevel);
    EXPECT_EQ (findHostWindow (topLevel), topLevel);

    // Under a window manager the client sits in a frame that carries no pid.
    const auto frame = makeWindow (0, 0);
    const auto client = makeWindow (frame, self);
    EXPECT_EQ (findHostWindow (makeWindow (client, 0)), client);

    // A hint in another process's window decides alone: no search for one of ours.
    const auto foreign = makeWindow (0, stranger);
    EXPECT_EQ (findHostWindow (makeWindow (foreign, 0)), 0u);
}

TEST_F (PlatformX11, WithoutAHintTheActiveWindowOrOurFirstPlainTopLevelIsTaken)
{
    // All of the active-window cases live in this one test: the property is the screen's.
    const auto foreign = makeWindow (0, stranger);
    makeWindow (0, self, false);                      // not visible
    const auto owned = makeWindow (0, self);          // has an owner
    XSetTransientForHint (display, owned, foreign);
    const auto plain = makeWindow (0, self);
    const auto ownerless = makeWindow (0, self);      // stacked above plain: found first
    XSync (display, False);

    setActiveWindow (foreign);
    EXPECT_EQ (findHostWindow (0), ownerless);

    XUnmapWindow (display, ownerless);
    XSync (display, False);
    EXPECT_EQ (findHostWindow (0), plain);

    setActiveWindow (makeWindow (owned, 0));          // inside one of ours
    EXPECT_EQ (findHostWindow (0), owned);

    setActiveWindow (0);
    EXPECT_EQ (findHostWindow (0xdead0001ul), plain); // not a window: searched as without a hint
}

TEST_F (PlatformX11, AFrameworkWindowIsFoundAsItsOwnHostWindow)
{
    juce::Component editor;
    editor.setSize (120, 80);
    editor.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor.setVisible (true);
    ASSERT_NE (editor.getPeer(), nullptr);

    const auto native = (NativeWindow) reinterpret_cast<std::uintptr_t> (editor.getPeer()->getNativeHandle());
    ASSERT_NE (native, 0u);
    EXPECT_EQ (findHostWindow (makeWindow (native, 0)), native);

    const auto owner = makeWindow (0, self);
    EXPECT_TRUE (setOwnerWindow (native, owner));
    EXPECT_EQ (getOwnerWindow (native), owner);
    editor.removeFromDesktop();
}

TEST_F (PlatformX11, OwnerWindowIsSetReadAndRemoved)
{
    const auto window = makeWindow (0, self);
    const auto owner = makeWindow (0, self);

    EXPECT_EQ (getOwnerWindow (window), 0u);
    EXPECT_TRUE (setOwnerWindow (window, owner));
    EXPECT_EQ (getOwnerWindow (window), owner);
    EXPECT_TRUE (setOwnerWindow (window, 0));
    EXPECT_EQ (getOwnerWindow (window), 0u);

    EXPECT_FALSE (setOwnerWindow (0, owner));
    EXPECT_FALSE (setOwnerWindow (window, window));
    EXPECT_EQ (getOwnerWindow (0), 0u);

    // A window that is gone: the display's refusal is an answer, not the end of the process.
    const auto gone = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow (display, gone);
    XSync (display, False);
    EXPECT_FALSE (setOwnerWindow (gone, owner));
    EXPECT_EQ (getOwnerWindow (gone), 0u);
    EXPECT_EQ (findHostWindow (gone), findHostWindow (0));
}

TEST_F (PlatformX11, CtrlAltHeldNeedsBothKeysDown)
{
    EXPECT_FALSE (ctrlAltHeld());

    setKey (XK_Control_L, true);
    EXPECT_FALSE (ctrlAltHeld());

    setKey (XK_Alt_L, true);
    EXPECT_TRUE (ctrlAltHeld());

    setKey (XK_Control_L, false);
    EXPECT_FALSE (ctrlAltHeld());

    setKey (XK_Control_R, true);
    EXPECT_TRUE (ctrlAltHeld());

    setKey (XK_Control_R, false);
    setKey (XK_Alt_L, false);
    EXPECT_FALSE (ctrlAltHeld());
}

TEST (PlatformWithoutDisplay, WindowAndKeyFunctionsAnswerNothing)
{
    const test::ScopedEnvironment noDisplay ("DISPLAY", std::nullopt);

    EXPECT_FALSE (ctrlAltHeld());
    EXPECT_EQ (findHostWindow (0), 0u);
    EXPECT_EQ (findHostWindow (0x400001ul), 0u);
    EXPECT_FALSE (setOwnerWindow (0x400001ul, 0x400002ul));
    EXPECT_EQ (getOwnerWindow (0x400001ul), 0u);
}
} // namespace morlex
