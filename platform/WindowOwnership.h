#pragma once

#include "platform/NativeWindow.h"

namespace morlex
{
// message thread, which owns the windows ---------------------------------------------------

/** This process's top-level window that stands for the host's window, or 0. The hint, when it is
    a window, decides alone; otherwise the active window, else this process's first visible
    top-level window without an owner. */
NativeWindow findHostWindow (NativeWindow hint);

/** Makes owner the owner of window (0 removes the owner); false for window 0, window == owner,
    or when the display refuses. */
bool setOwnerWindow (NativeWindow window, NativeWindow owner);

/** The owner of the window, or 0. */
NativeWindow getOwnerWindow (NativeWindow window);
} // namespace morlex
