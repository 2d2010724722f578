// The window and keyboard services of the platform layer, on X11.
#include "platform/Platform.h"
#include "platform/X11Errors.h"

#include <mutex>
#include <utility>
#include <unistd.h>

// X11 last: its macros (None, Bool, Status...) must not meet the framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace morlex
{
namespace
{
// Xlib reports errors through one process-wide handler whose default ends the process.
// Each call here opens its own short-lived connection and catches the errors of that
// connection only, passing every other connection's errors on to the handler before it.
std::mutex connectionMutex;
Display* trappedDisplay = nullptr;
int trappedError = 0;
XErrorHandler previousHandler = nullptr;

int trapErrors (Display* display, XErrorEvent* event)
{
    if (display == trappedDisplay)
    {
        trappedError = event->error_code;
        return 0;
    }

    return previousHandler != nullptr ? previousHandler (display, event) : 0;
}

// The window whose errors ignoringXErrorsAbout keeps from the handler before it; message thread.
NativeWindow ignoredWindow = 0;
XErrorHandler handlerBeforeIgnoring = nullptr;

int ignoreWindowErrors (Display* display, XErrorEvent* event)
{
    if (ignoredWindow != 0 && event->resourceid == ignoredWindow)
        return 0;
    return handlerBeforeIgnoring != nullptr ? handlerBeforeIgnoring (display, event) : 0;
}

class Connection final
{
public:
    Connection() : lock (connectionMutex)
    {
        display = XOpenDisplay (nullptr);

        if (display != nullptr)
        {
            trappedDisplay = display;
            trappedError = 0;
            previousHandler = XSetErrorHandler (trapErrors);
        }
    }

    ~Connection()
    {
        if (display == nullptr)
            return;

        XCloseDisplay (display); // flushes and syncs: its errors are still caught
        XSetErrorHandler (previousHandler);
        trappedDisplay = nullptr;
        previousHandler = nullptr;
    }

    bool failedSoFar()
    {
        XSync (display, False);
        return trappedError != 0;
    }

    Display* display = nullptr;

private:
    std::lock_guard<std::mutex> lock;
};

// Bounds every walk, whatever the server answers.
constexpr int maxDepth = 64;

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

    for (int depth = 0; depth < maxDepth; ++depth)
    {
        unsigned long pid = 0;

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

    for (unsigned int i = count; i > 0 && found == 0; --i)
    {
        const auto client = clientOf (display, atoms, children[i - 1], 2);

        if (belongsToThisProcess (display, atoms, client) && isViewable (display, client)
            && ownerOf (display, client) == 0)
            found = client;
    }

    if (children != nullptr)
        XFree (children);

    return found;
}

bool keyDown (Display* display, const char keys[32], KeySym symbol)
{
    const auto code = XKeysymToKeycode (display, symbol);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}
} // namespace

NativeWindow findHostWindow (NativeWindow hint)
{
    Connection connection;
    auto* display = connection.display;

    if (display == nullptr)
        return 0;

    const Atoms atoms (display);

    if (hint != 0 && isWindow (display, hint))
    {
        const auto root = rootAncestor (display, atoms, hint);
        return belongsToThisProcess (display, atoms, root) ? root : 0;
    }

    auto found = readWindowProperty (display, DefaultRootWindow (display), atoms.active, XA_WINDOW);

    if (found == 0 || ! belongsToThisProcess (display, atoms, rootAncestor (display, atoms, found)))
        found = firstOwnTopLevel (display, atoms);

    if (found == 0)
        return 0;

    const auto root = rootAncestor (display, atoms, found);
    return belongsToThisProcess (display, atoms, root) ? root : 0;
}

bool setOwnerWindow (NativeWindow window, NativeWindow owner)
{
    if (window == 0 || window == owner)
        return false;

    Connection connection;

    if (connection.display == nullptr)
        return false;

    if (owner == 0)
        XDeleteProperty (connection.display, window, XA_WM_TRANSIENT_FOR);
    else
        XSetTransientForHint (connection.display, window, owner);

    return ! connection.failedSoFar();
}

NativeWindow getOwnerWindow (NativeWindow window)
{
    if (window == 0)
        return 0;

    Connection connection;
    return connection.display != nullptr ? ownerOf (connection.display, window) : 0;
}

bool ctrlAltHeld()
{
    Connection connection;
    auto* display = connection.display;

    if (display == nullptr)
        return false;

    char keys[32] = {};
    XQueryKeymap (display, keys);

    const bool ctrl = keyDown (display, keys, XK_Control_L) || keyDown (display, keys, XK_Control_R);
    const bool alt = keyDown (display, keys, XK_Alt_L) || keyDown (display, keys, XK_Alt_R);
    return ctrl && alt;
}
// One connection kept for the check's life; its errors are caught, as a short-lived
// connection's are, only while it is being used.
struct ShownWindowCheck::Connection
{
    Display* display = nullptr;
    Atom wmState = 0, netState = 0, netHidden = 0;
};

namespace
{
/** Catches the errors of a kept connection while it is used; the mutex keeps the one trap
    slot for it. */
class KeptConnectionUse final
{
public:
    explicit KeptConnectionUse (Display* display) : lock (connectionMutex)
    {
        trappedDisplay = display;
        trappedError = 0;
        previousHandler = XSetErrorHandler (trapErrors);
    }

    ~KeptConnectionUse()
    {
        XSync (trappedDisplay, False);
        XSetErrorHandler (previousHandler);
        trappedDisplay = nullptr;
        previousHandler = nullptr;
    }

private:
    std::lock_guard<std::mutex> lock;
};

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
    // Closing flushes what is left: its errors are caught too.
    const std::lock_guard<std::mutex> lock (connectionMutex);
    trappedDisplay = display;
    const auto previous = XSetErrorHandler (trapErrors);
    previousHandler = previous;
    XCloseDisplay (display);
    XSetErrorHandler (previous);
    trappedDisplay = nullptr;
    previousHandler = nullptr;
}

void ignoringXErrorsOf (Display* display, const std::function<void()>& work)
{
    const KeptConnectionUse use (display);
    work();
}

bool ShownWindowCheck::isShown (NativeWindow window)
{
    if (window == 0)
        return false;
    auto* display = connection->display;
    if (display == nullptr)
        return true;

    const KeptConnectionUse use (display);
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, window, &attributes) == 0)
        return true;
    // IsUnviewable: mapped, inside a window that is not.
    if (attributes.map_state != IsViewable)
        return false;

    // Up to the top-level that the window manager looks after: a minimised one may stay mapped.
    Window current = window;
    for (int depth = 0; depth < maxDepth; ++depth)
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

void ignoringXErrorsAbout (NativeWindow window, const std::function<void()>& work)
{
    const auto previousWindow = std::exchange (ignoredWindow, window);
    const auto previous = XSetErrorHandler (ignoreWindowErrors);
    if (previous != ignoreWindowErrors)
        handlerBeforeIgnoring = previous;
    work();
    XSetErrorHandler (previous);
    ignoredWindow = previousWindow;
}
} // namespace morlex
