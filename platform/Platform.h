#pragma once

#include "platform/FileReading.h"
#include "platform/FileWriting.h"
#include "platform/MemoryPages.h"
#include "platform/ModuleReference.h"
#include "platform/ProcessIdentity.h"
#include "platform/RandomBytes.h"
#include "platform/SocketPeek.h"
#include "platform/ThreadPriority.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

namespace morlex
{
/*
    The few operating-system services the plug-in uses directly rather than through the
    framework. Keeping them here keeps the rest of the code free of system headers.

    What stands in for what on this platform (Linux, X11):
    - a window handle is an X11 Window id (NativeWindow); 0 stands for "no window";
      a window "belongs to this process" when its _NET_WM_PID property names this process;
      the root ancestor is the top-most ancestor below the screen's root that carries
      _NET_WM_PID (the client window, not a window manager's frame);
      the foreground window is the root's _NET_ACTIVE_WINDOW; the owner is WM_TRANSIENT_FOR.
      Without an X display every window function answers 0 or false.
    - a socket is a POSIX descriptor;
    - a process is alive while kill (pid, 0) succeeds or is refused for lack of rights, and
      it has not ended (a zombie counts as ended). A pid alone is reused, so records that
      must outlive a process keep a ProcessIdentity: the pid and the process's start time.

    Every function is stateless and thread-safe; the window functions are meant for the
    message thread, which owns the windows.
*/

/** An X11 Window id; 0 is no window. */
using NativeWindow = unsigned long;

// any thread ---------------------------------------------------------------------------

/** True when both a Ctrl key and an Alt key are held down at this moment; false without a display. */
bool ctrlAltHeld();

// message thread -----------------------------------------------------------------------

/** This process's top-level window that stands for the host's window, or 0. The hint, when it is
    a window, decides alone; otherwise the active window, else this process's first visible
    top-level window without an owner. */
NativeWindow findHostWindow (NativeWindow hint);

/** Makes owner the owner of window (0 removes the owner); false for window 0, window == owner,
    or when the display refuses. */
bool setOwnerWindow (NativeWindow window, NativeWindow owner);

/** The owner of the window, or 0. */
NativeWindow getOwnerWindow (NativeWindow window);

/**
    Tells whether a window can be seen: it and every window that holds it are mapped, and no
    window that holds it is minimised (iconic, or marked hidden by the window manager). A window
    embedded in a host's top-level stays mapped when the host hides or minimises that
    top-level; only this tells. Keeps one connection to the display for its life, so it may be
    asked several times a second. Message thread.
*/
class ShownWindowCheck final
{
public:
    ShownWindowCheck();
    ~ShownWindowCheck();

    /** False for window 0; true when it cannot be told (no display, a window that is gone),
        so that nothing is hidden on a guess. */
    bool isShown (NativeWindow window);

private:
    struct Connection;
    std::unique_ptr<Connection> connection;

    JUCE_DECLARE_NON_COPYABLE (ShownWindowCheck)
};

/** Runs work, which speaks to the X server about a window of another process that may have
    gone meanwhile, with the X errors about that window ignored: they would otherwise reach
    the host's handler, whose default ends the process. Errors about any other resource go
    on to that handler. The work must wait for the server's answers (XSync) before it ends. */
void ignoringXErrorsAbout (NativeWindow window, const std::function<void()>& work);
} // namespace morlex
