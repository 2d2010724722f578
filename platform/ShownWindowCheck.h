#pragma once

#include "platform/NativeWindow.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace morlex
{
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
} // namespace morlex
