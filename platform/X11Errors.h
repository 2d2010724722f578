#pragma once

#include "platform/NativeWindow.h"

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

/** Runs work, which speaks to the X server about a window of another process that may have
    gone meanwhile, with the X errors about that window ignored: they would otherwise reach
    the host's handler, whose default ends the process. Errors about any other resource go
    on to that handler. The work must wait for the server's answers (XSync) before it ends.
    Message thread. */
void ignoringXErrorsAbout (NativeWindow window, const std::function<void()>& work);
} // namespace morlex
