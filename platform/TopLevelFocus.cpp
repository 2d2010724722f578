// The keyboard focus around an embedded window, on X11.
#include "platform/TopLevelFocus.h"

#include "platform/X11Errors.h"

#include <algorithm>
#include <vector>

// X11 last: its macros (None, Bool, Status...) must not meet the framework's headers.
#include <X11/Xlib.h>

namespace morlex
{
namespace
{
// Bounds every walk, whatever the server answers.
constexpr int maxDepth = 64;
// Events that arrive while the state is read are read again, at most this often in one update.
constexpr int maxRounds = 8;

/** The window and its ancestors below the root, the window first; empty when it is gone. */
std::vector<Window> lineOf (Display* display, Window window)
{
    std::vector<Window> line;
    for (int depth = 0; depth < maxDepth && window != 0; ++depth)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return {};
        if (children != nullptr)
            XFree (children);
        line.push_back (window);
        if (parent == root)
            break;
        window = parent;
    }
    return line;
}
} // namespace

struct TopLevelFocus::Connection
{
    Display* display = nullptr;
    Window embedded = 0;
    std::vector<Window> watched; // the windows whose focus and moves are heard
};

TopLevelFocus::TopLevelFocus (NativeWindow embedded) : connection (std::make_unique<Connection>())
{
    connection->display = XOpenDisplay (nullptr);
    connection->embedded = (Window) embedded;
}

TopLevelFocus::~TopLevelFocus()
{
    if (connection->display != nullptr)
        XCloseDisplay (connection->display); // whatever it selected goes with it
}

int TopLevelFocus::handle() const noexcept
{
    return connection->display != nullptr ? ConnectionNumber (connection->display) : -1;
}

TopLevelFocus::State TopLevelFocus::update()
{
    auto* display = connection->display;
    if (display == nullptr || connection->embedded == 0)
        return {};

    State state;
    for (int round = 0; round < maxRounds; ++round)
    {
        // The events only say that something moved; the server's answers below say where to.
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
        }

        ignoringXErrorsOf (display, [&]
        {
            const auto line = lineOf (display, connection->embedded);
            for (const auto window : line)
                if (std::find (connection->watched.begin(), connection->watched.end(), window) == connection->watched.end())
                    XSelectInput (display, window, FocusChangeMask | StructureNotifyMask);
            connection->watched = line;

            Window focus = 0;
            int revert = 0;
            XGetInputFocus (display, &focus, &revert);
            state = {};
            if (! line.empty() && focus != 0 && focus != PointerRoot)
            {
                const auto focusLine = lineOf (display, focus);
                state.inTopLevel = ! focusLine.empty() && focusLine.back() == line.back();
                state.inEmbedded = std::find (focusLine.begin(), focusLine.end(), connection->embedded) != focusLine.end();
            }
        });
        // Events read with the answers, the trap's last included, are read again: they may
        // have come after them, and the descriptor no longer says they are there.
        if (XQLength (display) == 0)
            break;
    }
    return state;
}

void TopLevelFocus::focusEmbedded()
{
    auto* display = connection->display;
    if (display == nullptr || connection->embedded == 0)
        return;
    const auto embedded = connection->embedded;
    ignoringXErrorsOf (display, [display, embedded]
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, embedded, &attributes) != 0 && attributes.map_state == IsViewable)
            XSetInputFocus (display, embedded, RevertToParent, CurrentTime);
    });
}

void TopLevelFocus::tell (Tell message)
{
    auto* display = connection->display;
    if (display == nullptr || connection->embedded == 0)
        return;
    const auto embedded = connection->embedded;
    ignoringXErrorsOf (display, [display, embedded, message]
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = embedded;
        event.xclient.message_type = XInternAtom (display, "_XEMBED", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = (long) message;
        XSendEvent (display, embedded, False, NoEventMask, &event);
    });
}
} // namespace morlex
