#include "platform/X11Connection.h"

// X11 last: its macros (None, Bool, Status...) must not meet the framework's headers.
#include <X11/Xlib.h>

namespace morlex
{
namespace
{
// The one trap slot: the connection whose errors are caught at the moment, under the mutex.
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
} // namespace

X11Connection::X11Connection() : lock (connectionMutex)
{
    display = XOpenDisplay (nullptr);

    if (display != nullptr)
    {
        trappedDisplay = display;
        trappedError = 0;
        previousHandler = XSetErrorHandler (trapErrors);
    }
}

X11Connection::~X11Connection()
{
    if (display == nullptr)
        return;

    XCloseDisplay (display); // flushes and syncs: its errors are still caught
    XSetErrorHandler (previousHandler);
    trappedDisplay = nullptr;
    previousHandler = nullptr;
}

bool X11Connection::failedSoFar()
{
    XSync (display, False);
    return trappedError != 0;
}

X11ConnectionUse::X11ConnectionUse (Display* display) : lock (connectionMutex)
{
    trappedDisplay = display;
    trappedError = 0;
    previousHandler = XSetErrorHandler (trapErrors);
}

X11ConnectionUse::~X11ConnectionUse()
{
    XSync (trappedDisplay, False);
    XSetErrorHandler (previousHandler);
    trappedDisplay = nullptr;
    previousHandler = nullptr;
}

void closeX11Connection (Display* display)
{
    // Closing flushes what is left: its errors are caught too.
    const std::lock_guard<std::mutex> guard (connectionMutex);
    trappedDisplay = display;
    const auto previous = XSetErrorHandler (trapErrors);
    previousHandler = previous;
    XCloseDisplay (display);
    XSetErrorHandler (previous);
    trappedDisplay = nullptr;
    previousHandler = nullptr;
}
} // namespace morlex
