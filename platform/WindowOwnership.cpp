/*
 * Finds the window of this process that stands for the host's, and sets or reads a window's owner
 * through the transient-for hint. The search climbs from a hint or the active window, or goes down
 * the window stack, and recognises this process by the pid property on the windows. Each public
 * function opens its own X11Connection, which holds a non-recursive mutex while it lives, so none
 * of them may be called while the same thread has another one open. The helpers therefore take the
 * display that is already open. A window that vanishes midway makes the request fail, which the
 * helpers turn into 0 or false.
 */
#include "platform/WindowOwnership.h"

#include "platform/X11Connection.h"

#include <unistd.h>

// X11 last: its macros (None, Bool, Status...) must not meet the framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace morlex
{
namespace
{
// Reads a single 32-bit item; 0 stands for a missing property, another type or a window that is
// gone. Xlib hands format 32 items over as unsigned long, even where that has 64 bits, hence the
// cast.
Window readWindowProperty (Display* display, Window window, Atom property, Atom type)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window result = 0;

    if (XGetWindowProperty (display, window, property, 0, 1, False, type,
                            &actualType, &format, &count, &after, &data) == Success
        && actualType == type && format == 32 && count == 1 && data != nullptr)
        result = (Window) *reinterpret_cast<unsigned long*> (data);

    // Outside the test above, because Xlib may allocate data even when the type or count does not
    // match.
    if (data != nullptr)
        XFree (data);

    return result;
}

struct Atoms
{
    explicit Atoms (Display* display)
        : pid (XInternAtom (display, "_NET_WM_PID", False)),
          active (XInternAtom (display, "_NET_ACTIVE_WINDOW", False))
    {
    }

    Atom pid, active;
};

bool hasPid (Display* display, const Atoms& atoms, Window window, unsigned long& pid)
{
    pid = readWindowProperty (display, window, atoms.pid, XA_CARDINAL);
    return pid != 0;
}

bool belongsToThisProcess (Display* display, const Atoms& atoms, Window window)
{
    unsigned long pid = 0;
    return window != 0 && hasPid (display, atoms, window, pid) && pid == (unsigned long) ::getpid();
}

/** The top-most ancestor below the screen's root that carries a pid (a window manager's
    frame carries none), else the ancestor just below the root; 0 when the window is gone. */
Window rootAncestor (Display* display, const Atoms& atoms, Window window)
{
    Window withPid = 0;
    Window current = window;

    for (int depth = 0; depth < maxWindowDepth; ++depth)
    {
        unsigned long pid = 0;

        // Overwritten on the way up, so the highest pid wins: for a plain child in a window with a
        // pid inside a frame without one, the middle window is returned.
        if (hasPid (display, atoms, current, pid))
            withPid = current;

        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, current, &root, &parent, &children, &count) == 0)
            return 0;

        if (children != nullptr)
            XFree (children);

        if (parent == root || parent == 0)
            return withPid != 0 ? withPid : current;

        current = parent;
    }

    // Reached only when the depth limit ends the walk; 0 if no window so far had a pid.
    return withPid;
}

bool isWindow (Display* display, Window window)
{
    XWindowAttributes attributes {};
    return XGetWindowAttributes (display, window, &attributes) != 0;
}

bool isViewable (Display* display, Window window)
{
    XWindowAttributes attributes {};
    return XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

Window ownerOf (Display* display, Window window)
{
    Window owner = 0;
    return XGetTransientForHint (display, window, &owner) != 0 ? owner : 0;
}

/** The client window of a top-level window: itself when it carries a pid, else the first
    descendant that does (a window manager puts the client inside its frame). */
Window clientOf (Display* display, const Atoms& atoms, Window window, int depth)
{
    unsigned long pid = 0;

    if (hasPid (display, atoms, window, pid))
        return window;

    // Tested after the window itself, so depth 0 still checks that window but none of its
    // children.
    if (depth <= 0)
        return 0;

    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
        return 0;

    Window found = 0;

    for (unsigned int i = 0; i < count && found == 0; ++i)
        found = clientOf (display, atoms, children[i], depth - 1);

    if (children != nullptr)
        XFree (children);

    return found;
}

/** This process's first visible top-level window without an owner, top of the stack first. */
Window firstOwnTopLevel (Display* display, const Atoms& atoms)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) == 0)
        return 0;

    Window found = 0;

    // XQueryTree lists children from bottom to top, so this counts down. The unsigned index stays
    // one above the child, as it could not go below 0 to end the loop.
    for (unsigned int i = count; i > 0 && found == 0; --i)
    {
        const auto client = clientOf (display, atoms, children[i - 1], 2);

        // The pid test comes first and also turns away client 0, so the two requests after it get
        // a real window. Owned windows such as dialogs are passed over.
        if (belongsToThisProcess (display, atoms, client) && isViewable (display, client)
            && ownerOf (display, client) == 0)
            found = client;
    }

    if (children != nullptr)
        XFree (children);

    return found;
}
} // namespace

NativeWindow findHostWindow (NativeWindow hint)
{
    X11Connection connection;
    auto* display = connection.display;

    if (display == nullptr)
        return 0;

    const Atoms atoms (display);

    // A hint that no longer exists falls through to the search below, but an existing one whose
    // top window belongs to another process gives 0.
    if (hint != 0 && isWindow (display, hint))
    {
        const auto root = rootAncestor (display, atoms, hint);
        return belongsToThisProcess (display, atoms, root) ? root : 0;
    }

    auto found = readWindowProperty (display, DefaultRootWindow (display), atoms.active, XA_WINDOW);

    // The active window may belong to another program, or the property may be missing; then the
    // stacking order decides.
    if (found == 0 || ! belongsToThisProcess (display, atoms, rootAncestor (display, atoms, found)))
        found = firstOwnTopLevel (display, atoms);

    if (found == 0)
        return 0;

    // The active window can lie below the top window that carries the pid, so the result is
    // climbed to here. The pid is tested again because the window may have gone since, which makes
    // root 0.
    const auto root = rootAncestor (display, atoms, found);
    return belongsToThisProcess (display, atoms, root) ? root : 0;
}

bool setOwnerWindow (NativeWindow window, NativeWindow owner)
{
    if (window == 0 || window == owner)
        return false;

    X11Connection connection;

    if (connection.display == nullptr)
        return false;

    if (owner == 0)
        XDeleteProperty (connection.display, window, XA_WM_TRANSIENT_FOR);
    else
        XSetTransientForHint (connection.display, window, owner);

    // Both requests above are only queued; failedSoFar waits for the server, so a refusal is known
    // before the answer is given. Removing an owner that was never set is no error and returns
    // true.
    return ! connection.failedSoFar();
}

NativeWindow getOwnerWindow (NativeWindow window)
{
    if (window == 0)
        return 0;

    X11Connection connection;
    return connection.display != nullptr ? ownerOf (connection.display, window) : 0;
}
} // namespace morlex
