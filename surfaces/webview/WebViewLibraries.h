#pragma once

namespace morlex
{
/**
    The shared libraries of the web view on this platform, by the names their runtime packages
    install ("libwebkit2gtk-4.0-37" and "libgtk-3-0" on Debian). Only the web-view helper
    program loads them; the plug-in itself never does.
*/
struct WebViewLibraries
{
    static constexpr const char* webKit = "libwebkit2gtk-4.0.so.37";
    static constexpr const char* gtk = "libgtk-3.so.0";
};
} // namespace morlex
