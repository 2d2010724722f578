#include "platform/X11Errors.h"

#include "platform/X11Connection.h"

#include <utility>

// X11 last: its macros (None, Bool, Status...) must not meet the framework's headers.
#include <X11/Xlib.h>

namespace morlex
{
namespace
{
// The window whose errors ignoringXErrorsAbout keeps from the handler before it; message thread.
NativeWindow ignoredWindow = 0;
XErrorHandler handlerBeforeIgnoring = nullptr;

int ignoreWindowErrors (Display* display, XErrorEvent* event)
{
    if (ignoredWindow != 0 && event->resourceid == ignoredWindow)
        return 0;
    return handlerBeforeIgnoring != nullptr ? handlerBeforeIgnoring (display, event) : 0;
}
} // namespace

void ignoringXErrorsOf (Display* display, const std::function<void()>& work)
{
    const X11ConnectionUse use (display);
    work();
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
