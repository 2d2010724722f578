#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    Whether the web view can show a page on this computer. The framework answers that its
    options are supported whether or not WebKitGTK is installed, so this opens the libraries
    the framework will open, by the same names, and looks for the functions it needs.
*/
struct WebViewAvailability
{
    /** Empty when the web view can be used, else what is missing. Asked anew each time, so
        that a library installed meanwhile counts at the next window. Message thread. */
    static juce::String problem();
};
} // namespace morlex
