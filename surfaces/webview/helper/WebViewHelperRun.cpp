#include "surfaces/webview/helper/WebViewHelperRun.h"

#include "surfaces/webview/WebViewAvailability.h"
#include "surfaces/webview/WebViewProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

namespace morlex
{
namespace
{
using Kind = WebViewProtocol::Kind;

// Not SIGUSR1, which WebKit's JavaScript engine takes for its own threads.
constexpr int parentDeathSignal = SIGHUP;

/** Everything the callbacks share; one per process, on the GTK thread. */
struct Helper
{
    int channel = -1;
    std::string pageAddress;
    WebViewProtocol::LineReader reader;
    WebKitWebView* view = nullptr;
    bool quitting = false;
};

/** One line to the plug-in. A plug-in that went is no reason to die of SIGPIPE: the helper
    ends anyway once it sees the socket close. */
void tell (const Helper& helper, Kind kind, const std::string& text = {})
{
    const auto line = WebViewProtocol::line (kind, text);
    const char* data = line.data();
    auto left = line.size();
    while (left > 0)
    {
        const auto sent = ::send (helper.channel, data, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        data += sent;
        left -= (std::size_t) sent;
    }
}

void quit (Helper& helper)
{
    if (! helper.quitting)
    {
        helper.quitting = true;
        gtk_main_quit();
    }
}

/** True when the helper leads a process group of its own, as the plug-in starts it: only
    then is its group its own and WebKit's, never the host's. */
bool leadsOwnGroup() { return ::getpgrp() == ::getpid(); }

/** The parent died, or someone ends the helper: the whole group goes at once, WebKit's
    processes with it. Only async-signal-safe calls here. */
void endGroup (int)
{
    if (leadsOwnGroup())
        ::kill (0, SIGKILL);
    ::_exit (1);
}

// The plug-in's process, for the parent-death signal's handler.
volatile pid_t parentProcess = 0;

/** The parent-death signal comes when the *thread* that started the helper ends, and the
    plug-in may start it from any thread: only a parent process that is gone (the helper has
    a new parent then) ends it. Only async-signal-safe calls here. */
void parentThreadEnded (int signal)
{
    if (::getppid() != parentProcess)
        endGroup (signal);
}

bool parentArgument (int argc, char** argv, pid_t& parent)
{
    if (argc != 3 || std::strcmp (argv[1], "--parent") != 0)
        return false;
    char* end = nullptr;
    errno = 0;
    const auto value = std::strtol (argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || value <= 1)
        return false;
    parent = (pid_t) value;
    return true;
}

/** The socket moves off the standard streams, so that WebKit's processes, which inherit
    those, never hold it open nor write into it. */
int takeChannel()
{
    const int channel = ::fcntl (0, F_DUPFD_CLOEXEC, 3);
    const int nothing = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0)
    {
        for (int stream = 0; stream < 3; ++stream)
            ::dup2 (nothing, stream);
        ::close (nothing);
    }
    return channel;
}

void handleCommand (Helper& helper, const std::string& line)
{
    const auto message = WebViewProtocol::parse (line);
    if (message.kind == Kind::quit)
    {
        quit (helper);
    }
    else if (message.kind == Kind::load && helper.pageAddress.empty() && ! message.text.empty())
    {
        // The first address is the page's, for the life of the helper.
        helper.pageAddress = message.text;
        webkit_web_view_load_uri (helper.view, helper.pageAddress.c_str());
    }
    else if (message.kind == Kind::hide || message.kind == Kind::show)
    {
        // An unmapped view is one WebKit knows is not seen: the page is hidden, its frames
        // and animations stop and its timers slow down. The plug keeps its place and size.
        gtk_widget_set_child_visible (GTK_WIDGET (helper.view), message.kind == Kind::show);
    }
}

gboolean channelReady (gint fd, GIOCondition condition, gpointer data)
{
    auto& helper = *static_cast<Helper*> (data);
    if ((condition & G_IO_IN) != 0)
    {
        char chunk[4096];
        const auto got = ::recv (fd, chunk, sizeof (chunk), MSG_DONTWAIT);
        if (got > 0)
        {
            helper.reader.feed (chunk, (std::size_t) got);
            while (auto line = helper.reader.next())
                handleCommand (helper, *line);
            return G_SOURCE_CONTINUE;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return G_SOURCE_CONTINUE;
    }
    // The plug-in closed its end or went: nothing is left to show the page for.
    quit (helper);
    return G_SOURCE_REMOVE;
}

void loadChanged (WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_FINISHED)
        tell (*static_cast<Helper*> (data), Kind::loaded);
}

gboolean loadFailed (WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data)
{
    tell (*static_cast<Helper*> (data), Kind::loadFailed, error != nullptr && error->message != nullptr ? error->message : "");
    // No error page: it would be one more navigation, and the view takes only the page's own address.
    return TRUE;
}

gboolean decidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    const auto& helper = *static_cast<Helper*> (data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE; // the default: show what the page server answered
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    {
        auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
        const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
        if (uri != nullptr && WebViewProtocol::isPageAddress (helper.pageAddress, uri))
        {
            webkit_policy_decision_use (decision);
            return TRUE;
        }
    }
    // New windows, links, redirects and typed addresses alike.
    webkit_policy_decision_ignore (decision);
    return TRUE;
}

void webProcessEnded (WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    auto& helper = *static_cast<Helper*> (data);
    tell (helper, Kind::failed, "the page's web process ended");
    quit (helper);
}

void plugGone (GtkWidget*, gpointer data) { quit (*static_cast<Helper*> (data)); }

/** True when this user may draw on a GPU: a render node of the kernel's graphics drivers. */
bool hasRenderNode()
{
    bool found = false;
    if (DIR* folder = ::opendir ("/dev/dri"))
    {
        while (const dirent* entry = ::readdir (folder))
            if (std::strncmp (entry->d_name, "renderD", 7) == 0
                && ::access ((std::string ("/dev/dri/") + entry->d_name).c_str(), R_OK | W_OK) == 0)
                found = true;
        ::closedir (folder);
    }
    return found;
}

GtkWidget* buildWindow (Helper& helper)
{
    auto* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    // Without a GPU, compositing runs on software GL threads that cost cores while the page
    // moves; the page draws the same without it, and its canvases need no GPU.
    if (! hasRenderNode())
        webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    helper.view = WEBKIT_WEB_VIEW (webkit_web_view_new_with_settings (settings));
    g_object_unref (settings);

    // The window's ground until the page draws its own: no white flash.
    const GdkRGBA ground { 0x17 / 255.0, 0x18 / 255.0, 0x1c / 255.0, 1.0 };
    webkit_web_view_set_background_color (helper.view, &ground);

    g_signal_connect (helper.view, "load-changed", G_CALLBACK (loadChanged), &helper);
    g_signal_connect (helper.view, "load-failed", G_CALLBACK (loadFailed), &helper);
    g_signal_connect (helper.view, "decide-policy", G_CALLBACK (decidePolicy), &helper);
    g_signal_connect (helper.view, "web-process-terminated", G_CALLBACK (webProcessEnded), &helper);

    auto* plug = gtk_plug_new (0);
    // The plug too starts in the page's ground, not the toolkit's light default, so an
    // opening window never flashes white before the page draws.
    auto* style = gtk_css_provider_new();
    gtk_css_provider_load_from_data (style, "* { background-color: #17181c; }", -1, nullptr);
    gtk_style_context_add_provider (gtk_widget_get_style_context (plug), GTK_STYLE_PROVIDER (style),
                                    GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref (style);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (helper.view));
    g_signal_connect (plug, "destroy", G_CALLBACK (plugGone), &helper);
    // A plug that is not embedded yet only says it wants to be mapped; the embedder maps it.
    gtk_widget_show_all (plug);
    return plug;
}
} // namespace

int runWebViewHelper (int argc, char** argv)
{
    ::signal (SIGPIPE, SIG_IGN);
    struct sigaction ending {};
    ending.sa_handler = endGroup;
    ::sigaction (SIGTERM, &ending, nullptr);

    pid_t parent = 0;
    if (! parentArgument (argc, argv, parent))
        return 2;
    // A signal of its own, so that a SIGTERM from anyone else still ends the helper at once.
    parentProcess = parent;
    struct sigaction parentGone {};
    parentGone.sa_handler = parentThreadEnded;
    ::sigaction (parentDeathSignal, &parentGone, nullptr);
    ::prctl (PR_SET_PDEATHSIG, parentDeathSignal);
    if (::getppid() != parent)
        return 0;

    Helper helper;
    helper.channel = takeChannel();
    if (helper.channel < 0)
        return 2;

    // Checked before any call into the libraries: a library without them would end the
    // helper at its first call, without a word.
    if (const auto problem = WebViewAvailability::problem(); ! problem.empty())
    {
        tell (helper, Kind::unavailable, problem);
        return 3;
    }

    // The plug-in embeds an X window, whatever the session prefers.
    gdk_set_allowed_backends ("x11");
    if (! gtk_init_check (nullptr, nullptr))
    {
        tell (helper, Kind::failed, "the X display cannot be opened");
        return 4;
    }

    auto* plug = buildWindow (helper);
    g_unix_fd_add (helper.channel, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), channelReady, &helper);
    tell (helper, Kind::window, std::to_string ((unsigned long) gtk_plug_get_id (GTK_PLUG (plug))));

    gtk_main();

    // WebKit's processes are in this group: they go with the helper, which does not wait
    // for WebKit to tear down.
    ::signal (SIGTERM, SIG_IGN);
    if (leadsOwnGroup())
        ::kill (0, SIGTERM);
    ::_exit (0);
}
} // namespace morlex
