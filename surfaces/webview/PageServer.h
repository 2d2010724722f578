#pragma once

#include "surfaces/webview/PageOptions.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace morlex
{
/**
    The loopback HTTP server that shows the rack's pages to the web view: one per process,
    bound to 127.0.0.1 on a port the system picks, started with the first registered page and
    stopped with the last. Each page gets its own random token and is reached only under
    http://127.0.0.1:<port>/<token>/; the server serves what the page's resource provider
    gives (with the bridge script put into the HTML) and carries the page's native calls to
    the message thread and their answers back.

    A request is refused unless its token names a registered page, its Host header is exactly
    127.0.0.1:<port> and, for a POST, its Origin is exactly http://127.0.0.1:<port>. Answers
    carry a restrictive Content-Security-Policy and no CORS headers.

    Any local process can connect, so a connection must show its page's token within a short
    time or it is let go, and connections that have not shown one never take the place of a
    page's own. Nothing of the server waits for a client on the message thread: closing a page
    returns at once and the server's threads end on their own.
*/
class PageServer final
{
public:
    /** The answer of every call still waiting when its page's registration goes. */
    static constexpr const char* windowClosedError = "the rack window has closed";

    class Page;
    class Core;
    class Listener;

    /** One page's place on the server. Destroying it revokes the token at once and answers
        the page's waiting calls with windowClosedError. Message thread. */
    class Registration final
    {
    public:
        ~Registration();

        /** http://127.0.0.1:<port>/<token>/ */
        juce::String rootUrl() const;
        juce::String token() const;
        int port() const noexcept;

    private:
        friend class PageServer;
        Registration (std::shared_ptr<Listener> listener, std::shared_ptr<Page> page);

        std::shared_ptr<Listener> listener;
        std::shared_ptr<Page> page;

        JUCE_DECLARE_NON_COPYABLE (Registration)
    };

    // message thread
    /** Registers a page; null with the reason when the server cannot run. */
    static std::unique_ptr<Registration> registerPage (PageOptions options, juce::String& error);

    // any thread
    /** The port of the running server, 0 while none runs. */
    static int runningPort();

    /** The threads of the process's page servers still running, those of a stopped server
        among them until they have ended. */
    static int runningThreads() noexcept;
};
} // namespace morlex
