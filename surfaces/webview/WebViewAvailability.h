#pragma once

#include <string>

namespace morlex
{
/**
    Whether WebKitGTK can show a page on this computer. The web-view helper asks before it
    calls into the libraries: it opens them by the names their runtime packages install and
    looks for the functions it needs, so that a broken or stand-in library is reported as
    what it is rather than ending the helper at its first call. Plain C++: the helper links
    no framework.
*/
struct WebViewAvailability
{
    /** Empty when the web view can be used, else what is missing. */
    static std::string problem();
};
} // namespace morlex
