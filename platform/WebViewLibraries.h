#pragma once

#include <cstring>

namespace morlex
{
/**
    The shared libraries of the web view on this platform, by the names their runtime packages
    install ("libwebkit2gtk-4.0-37" and "libgtk-3-0" on Debian). The framework asks for the
    unversioned names, which only the development packages provide; the plug-in's dlopen maps
    them to these, so the runtime packages are enough.
*/
struct WebViewLibraries
{
    static constexpr const char* webKit = "libwebkit2gtk-4.0.so.37";
    static constexpr const char* gtk = "libgtk-3.so.0";

    /** The runtime name of a library the framework asks for by its development name, else the name itself. */
    static const char* runtimeName (const char* file) noexcept
    {
        if (file == nullptr)
            return file;
        if (std::strcmp (file, "libwebkit2gtk-4.0.so") == 0)
            return webKit;
        if (std::strcmp (file, "libgtk-3.so") == 0)
            return gtk;
        return file;
    }
};
} // namespace morlex
