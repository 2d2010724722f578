#pragma once

#include <mutex>

// Xlib's own name for a connection to the X server (its Display).
struct _XDisplay;

namespace morlex
{
/*
    The platform layer's own connections to the X server, for its window and keyboard
    services. Xlib reports errors through one process-wide handler whose default ends the
    process: each connection here catches its own errors only, passing every other
    connection's on to the handler before it, and the connections take turns at the handler.
*/

/** Bounds every walk up or down a window tree, whatever the server answers. */
constexpr int maxWindowDepth = 64;

/** A short-lived connection, open for one call, whose errors are caught for its whole life;
    display is nullptr without an X display. */
class X11Connection final
{
public:
    X11Connection();
    ~X11Connection();

    /** Waits for the server's answers; true when any request so far was refused. */
    bool failedSoFar();

    _XDisplay* display = nullptr;

private:
    std::unique_lock<std::mutex> lock;
};

/** Catches the errors of a connection kept open for longer while it is used. */
class X11ConnectionUse final
{
public:
    explicit X11ConnectionUse (_XDisplay* display);
    ~X11ConnectionUse();

private:
    std::unique_lock<std::mutex> lock;
};

/** Closes a kept connection, catching the errors of what it still flushes. */
void closeX11Connection (_XDisplay* display);
} // namespace morlex
