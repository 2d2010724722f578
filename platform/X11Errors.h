#pragma once

#include <functional>

// Xlib's own name for a connection to the X server (its Display).
struct _XDisplay;

namespace morlex
{
/** Runs work, which speaks to the X server over the connection, with that connection's X
    errors kept from the process's handler (whose default ends the process) and every other
    connection's passed on to it; waits for the server's answers before it returns. The
    platform layer's own connections take turns at the handler. */
void ignoringXErrorsOf (_XDisplay* display, const std::function<void()>& work);
} // namespace morlex
