#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Bool, Status) would otherwise break the headers above.
#include <X11/Xlib.h>

namespace morlex::test
{
/**
    The X display as a host sets it up for the plug-in windows it shows: the framework leaves
    the X error handler to the host when it is not an application of its own, and asks for
    window properties that a bare X server lacks, so a test that opens windows installs a
    handler that ignores errors, as hosts do, for as long as this lives.
*/
class HostDisplay final
{
public:
    HostDisplay() : previous (XSetErrorHandler (ignoreErrors)) {}
    ~HostDisplay() { XSetErrorHandler (previous); }

    static bool available() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }

private:
    static int ignoreErrors (Display*, XErrorEvent*) { return 0; }

    const XErrorHandler previous;

    JUCE_DECLARE_NON_COPYABLE (HostDisplay)
};
} // namespace morlex::test
