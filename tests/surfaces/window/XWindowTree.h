#pragma once

// Last: Xlib's macros (None, Bool, Status) would otherwise break headers included before it.
#include <X11/Xlib.h>

namespace morlex::test
{
/** The window that has the keyboard focus (None or PointerRoot when no window has it). */
inline Window focusedWindow (Display* display)
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus (display, &focus, &revert);
    return focus;
}

/** The window's parent; 0 when the window is gone or is the root. */
inline Window parentWindow (Display* display, Window window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
        return 0;
    if (children != nullptr)
        XFree (children);
    return parent == root ? 0 : parent;
}
} // namespace morlex::test
