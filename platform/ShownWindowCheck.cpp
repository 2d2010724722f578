#include "platform/ShownWindowCheck.h"

#include "platform/X11Connection.h"

// X11 last: its macros (None, Bool, Status...) must not meet the framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace morlex
{
// One connection kept for the check's life; its errors are caught, as a short-lived
// connection's are, only while it is being used.
struct ShownWindowCheck::Connection
{
    Display* display = nullptr;
    Atom wmState = 0, netState = 0, netHidden = 0;
};

namespace
{
bool hasAtom (Display* display, Window window, Atom property, Atom wanted)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty (display, window, property, 0, 32, False, XA_ATOM, &actualType, &format, &count, &after, &data) == Success
        && actualType == XA_ATOM && format == 32 && data != nullptr)
    {
        const auto* atoms = reinterpret_cast<const unsigned long*> (data);
        for (unsigned long i = 0; i < count && ! found; ++i)
            found = atoms[i] == wanted;
    }
    if (data != nullptr)
        XFree (data);
    return found;
}

/** The window's WM_STATE: 1 normal, 3 iconic; -1 when it has none. */
long wmStateOf (Display* display, Window window, Atom wmState)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = -1;
    if (XGetWindowProperty (display, window, wmState, 0, 2, False, wmState, &actualType, &format, &count, &after, &data) == Success
        && actualType == wmState && format == 32 && count >= 1 && data != nullptr)
        state = (long) *reinterpret_cast<const unsigned long*> (data);
    if (data != nullptr)
        XFree (data);
    return state;
}
} // namespace

ShownWindowCheck::ShownWindowCheck() : connection (std::make_unique<Connection>())
{
    connection->display = XOpenDisplay (nullptr);
    if (auto* display = connection->display)
    {
        connection->wmState = XInternAtom (display, "WM_STATE", False);
        connection->netState = XInternAtom (display, "_NET_WM_STATE", False);
        connection->netHidden = XInternAtom (display, "_NET_WM_STATE_HIDDEN", False);
    }
}

ShownWindowCheck::~ShownWindowCheck()
{
    auto* display = connection->display;
    if (display == nullptr)
        return;
    closeX11Connection (display);
}

bool ShownWindowCheck::isShown (NativeWindow window)
{
    if (window == 0)
        return false;
    auto* display = connection->display;
    if (display == nullptr)
        return true;

    const X11ConnectionUse use (display);
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, window, &attributes) == 0)
        return true;
    // IsUnviewable: mapped, inside a window that is not.
    if (attributes.map_state != IsViewable)
        return false;

    // Up to the top-level that the window manager looks after: a minimised one may stay mapped.
    Window current = window;
    for (int depth = 0; depth < maxWindowDepth; ++depth)
    {
        const auto state = wmStateOf (display, current, connection->wmState);
        if (state == 3 || hasAtom (display, current, connection->netState, connection->netHidden))
            return false;
        if (state != -1)
            return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, current, &root, &parent, &children, &count) == 0)
            return true;
        if (children != nullptr)
            XFree (children);
        if (parent == root || parent == 0)
            return true;
        current = parent;
    }
    return true;
}
} // namespace morlex
