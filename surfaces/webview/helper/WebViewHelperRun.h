#pragma once

namespace morlex
{
/**
    The web-view helper program: started by the plug-in with exec, one process per open rack
    window, its standard input the one socket it shares with the plug-in (WebViewProtocol).
    It shows the page's address, given over the socket, in a GtkPlug whose X window the
    plug-in embeds, and tells the plug-in how the load went. It ends with the plug-in: when
    asked, when the socket closes, and when its parent process dies (a signal then takes its
    whole process group, WebKit's own processes with it), whichever of the plug-in's threads
    started it.

    Arguments: --parent <pid>, the plug-in's process, checked once the parent-death signal
    is armed so that a parent that went before cannot leave it running.
    Exit codes: 0 after a quit or the socket's end, 2 for a bad command line, 3 when WebKitGTK
    cannot be used, 4 when the display cannot be opened.
*/
int runWebViewHelper (int argc, char** argv);
} // namespace morlex
