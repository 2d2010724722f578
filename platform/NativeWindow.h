#pragma once

namespace morlex
{
/**
    A window handle on this platform: an X11 Window id; 0 is no window.

    A window "belongs to this process" when its _NET_WM_PID property names this process; the
    root ancestor is the top-most ancestor below the screen's root that carries _NET_WM_PID
    (the client window, not a window manager's frame); the foreground window is the root's
    _NET_ACTIVE_WINDOW; the owner is WM_TRANSIENT_FOR. Without an X display every window
    function answers 0 or false.
*/
using NativeWindow = unsigned long;
} // namespace morlex
