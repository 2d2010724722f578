#include "surfaces/webview/PageServer.h"

#include "platform/RandomBytes.h"
#include "surfaces/webview/PageServerParts.h"

#include <mutex>

namespace morlex
{
namespace
{
constexpr int tokenBytes = 16;

// A weak handle only: the server lives as long as some page holds it, and a process that
// forks (the web view's helper) carries no server object it would have to stop at exit.
std::mutex& serverLock()
{
    static std::mutex lock;
    return lock;
}

std::weak_ptr<PageServer::Listener>& runningServer()
{
    static std::weak_ptr<PageServer::Listener> server;
    return server;
}
} // namespace

PageServer::Registration::Registration (std::shared_ptr<Listener> server, std::shared_ptr<Page> registered)
    : listener (std::move (server)), page (std::move (registered))
{
}

PageServer::Registration::~Registration()
{
    // Nothing here waits for a client: the last page's going only tells the server to stop.
    page->revoke();
    listener->core->remove (page.get());
    const std::lock_guard<std::mutex> hold (serverLock());
    listener.reset();
}

juce::String PageServer::Registration::rootUrl() const
{
    return "http://127.0.0.1:" + juce::String (port()) + "/" + page->token + "/";
}

juce::String PageServer::Registration::token() const { return page->token; }

int PageServer::Registration::port() const noexcept { return listener->core->port(); }

std::unique_ptr<PageServer::Registration> PageServer::registerPage (PageOptions options, juce::String& error)
{
    std::uint8_t random[tokenBytes];
    if (! fillRandomBytes (random, tokenBytes))
    {
        error = "the page server found no secure random bytes for a token";
        return nullptr;
    }
    auto page = std::make_shared<Page> (juce::String::toHexString (random, tokenBytes, 0), std::move (options));

    const std::lock_guard<std::mutex> hold (serverLock());
    auto listener = runningServer().lock();
    if (listener == nullptr)
    {
        auto core = Core::start (error);
        if (core == nullptr)
            return nullptr;
        listener = std::make_shared<Listener> (std::move (core));
        runningServer() = listener;
    }
    listener->core->add (page);
    return std::unique_ptr<Registration> (new Registration (std::move (listener), std::move (page)));
}

int PageServer::runningPort()
{
    const std::lock_guard<std::mutex> hold (serverLock());
    const auto listener = runningServer().lock();
    return listener != nullptr ? listener->core->port() : 0;
}

int PageServer::runningThreads() noexcept { return Core::runningThreads(); }
} // namespace morlex
