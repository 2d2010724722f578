// A stand-in for morlex_webview that speaks its protocol without WebKit, one behaviour per
// value of HALVARDIN_FAKE_WEBVIEW:
//   unavailable  says WebKitGTK cannot be used and exits 3
//   loader       complains as the system loader does about a missing library and exits 127
//   crash        aborts at start (after a line "start" in HALVARDIN_FAKE_WEBVIEW_LOG, when set)
//   silent       says nothing, and ignores "quit", the socket's end and SIGTERM
//   deaf         closes its end of the socket at once and lives on, ignoring SIGTERM
//   echo         says "loaded", then ends at "quit" or at the socket's end
//   window       shows a bare X window that asks to be mapped, says "window <id>", and
//                writes to HALVARDIN_FAKE_WEBVIEW_LOG its arguments, its descriptors, whether
//                it leads its own process group, and every line it is sent, then "bye" at
//                "quit" and "eof" at the socket's end; with HALVARDIN_FAKE_WEBVIEW_XEMBED_LOG
//                set, "xembed <message>" there for each XEmbed message its window is sent
//   window-crash shows the window as above, then aborts once it is given the page's address
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace
{
void say (const std::string& line)
{
    const auto text = line + "\n";
    [[maybe_unused]] const auto written = ::write (1, text.data(), text.size());
}

/** Writes "xembed <message>" for each XEmbed message the display has brought. */
void noteXEmbed (Display* display, std::ofstream& log)
{
    const Atom xembed = XInternAtom (display, "_XEMBED", False);
    while (XPending (display) > 0)
    {
        XEvent event;
        XNextEvent (display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == xembed)
            log << "xembed " << event.xclient.data.l[1] << std::endl;
    }
}

/** Every line sent to standard input, until it ends; true when the last was "quit". With a
    display and a log, the XEmbed messages that come meanwhile are written to the log. */
template <typename Heard>
bool listen (Heard&& heard, Display* display = nullptr, std::ofstream* xembedLog = nullptr)
{
    std::string pending;
    char chunk[4096];
    for (;;)
    {
        if (display != nullptr && xembedLog != nullptr)
        {
            noteXEmbed (display, *xembedLog);
            pollfd ready[2] = { { 0, POLLIN, 0 }, { ConnectionNumber (display), POLLIN, 0 } };
            ::poll (ready, 2, -1);
            noteXEmbed (display, *xembedLog);
            if (ready[0].revents == 0)
                continue;
        }
        const auto got = ::read (0, chunk, sizeof (chunk));
        if (got <= 0)
            return false;
        pending.append (chunk, (size_t) got);
        for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
        {
            const auto line = pending.substr (0, end);
            pending.erase (0, end + 1);
            heard (line);
            if (line == "quit")
                return true;
        }
    }
}

std::string descriptors()
{
    std::string list;
    if (DIR* folder = ::opendir ("/proc/self/fd"))
    {
        const int own = ::dirfd (folder);
        while (const dirent* entry = ::readdir (folder))
            if (entry->d_name[0] != '.' && std::atoi (entry->d_name) != own)
                list += std::string (list.empty() ? "" : " ") + entry->d_name;
        ::closedir (folder);
    }
    return list;
}

int window (int argc, char** argv)
{
    const auto inherited = descriptors();
    const char* logPath = std::getenv ("HALVARDIN_FAKE_WEBVIEW_LOG");
    std::ofstream log (logPath != nullptr ? logPath : "/dev/null", std::ios::app);
    log << "fds " << inherited << "\n";
    log << "args";
    for (int i = 1; i < argc; ++i)
        log << " " << argv[i];
    log << "\n" << (::getpgrp() == ::getpid() ? "own group" : "host's group") << std::endl;

    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        say ("failed no display");
        return 4;
    }
    const Window shown = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 200, 200, 0, 0, 0x202020);
    const Atom info = XInternAtom (display, "_XEMBED_INFO", False);
    const long versionAndMapped[2] = { 0, 1 };
    XChangeProperty (display, shown, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (versionAndMapped), 2);
    XSync (display, False);
    say ("window " + std::to_string (shown));

    const bool crash = std::string (std::getenv ("HALVARDIN_FAKE_WEBVIEW")) == "window-crash";
    const char* xembedPath = std::getenv ("HALVARDIN_FAKE_WEBVIEW_XEMBED_LOG");
    std::ofstream xembedLog (xembedPath != nullptr ? xembedPath : "/dev/null", std::ios::app);
    const bool asked = listen ([&log, crash] (const std::string& line)
    {
        log << line << std::endl;
        if (crash)
            std::abort();
    }, display, xembedPath != nullptr ? &xembedLog : nullptr);
    log << (asked ? "bye" : "eof") << std::endl;
    XCloseDisplay (display);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const std::string mode = std::getenv ("HALVARDIN_FAKE_WEBVIEW") != nullptr ? std::getenv ("HALVARDIN_FAKE_WEBVIEW") : "";
    if (mode == "unavailable")
    {
        say ("unavailable libwebkit2gtk-4.0.so.37 lacks webkit_settings_new");
        return 3;
    }
    if (mode == "loader")
    {
        const char text[] = "morlex_webview: error while loading shared libraries: libwebkit2gtk-4.0.so.37: "
                            "cannot open shared object file: No such file or directory\n";
        [[maybe_unused]] const auto written = ::write (2, text, sizeof (text) - 1);
        return 127;
    }
    if (mode == "crash")
    {
        // Each start is counted, for the tests of how often a helper is started anew.
        if (const char* logPath = std::getenv ("HALVARDIN_FAKE_WEBVIEW_LOG"))
            std::ofstream (logPath, std::ios::app) << "start" << std::endl;
        std::abort();
    }
    if (mode == "silent")
    {
        ::signal (SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    if (mode == "deaf")
    {
        ::signal (SIGTERM, SIG_IGN);
        for (int stream = 0; stream < 3; ++stream)
            ::close (stream);
        for (;;)
            ::pause();
    }
    if (mode == "echo")
    {
        say ("loaded");
        listen ([] (const std::string&) {});
        return 0;
    }
    if (mode == "window" || mode == "window-crash")
        return window (argc, argv);
    return 2;
}
