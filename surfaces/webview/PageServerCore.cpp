// The page server's listening socket and its reception: every connection is taken here and
// held only until its request's head shows which page it is for; a page's connection is then
// served on a thread of its own, and any other is answered or let go from here.
#include "platform/ModuleReference.h"
#include "surfaces/webview/PageServerParts.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace morlex
{
namespace
{
std::atomic<int> liveThreads { 0 };

void anchorInThisModule() {}

bool equalInConstantTime (const juce::String& a, const juce::String& b)
{
    const auto* x = a.toRawUTF8();
    const auto* y = b.toRawUTF8();
    const auto length = a.getNumBytesAsUTF8();
    if (length != b.getNumBytesAsUTF8())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference |= (unsigned char) (x[i] ^ y[i]);
    return difference == 0;
}
} // namespace

/** A connection the reception holds: the bytes of its request so far and until when it may
    take to send the head; or, once it was refused, until when its last bytes are read. */
struct PageServer::Core::Waiting
{
    std::shared_ptr<LoopbackSocket> socket; // null once handed on or dropped
    std::string received;
    SteadyTime deadline;
    bool lettingGo = false;
};

int PageServer::Core::runningThreads() noexcept { return liveThreads.load(); }

std::shared_ptr<PageServer::Core> PageServer::Core::start (juce::String& error)
{
    auto core = std::shared_ptr<Core> (new Core());
    error = core->open();
    if (error.isNotEmpty())
        return nullptr;

    ++liveThreads;
    try
    {
        std::thread ([self = core]() mutable
        {
            self->receive();
            self.reset();
            --liveThreads;
        }).detach();
    }
    catch (const std::system_error&)
    {
        --liveThreads;
        error = "the page server could not start its thread";
        return nullptr;
    }
    return core;
}

juce::String PageServer::Core::open()
{
    stopHandle = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopHandle < 0)
        return "the page server could not make its socket";
    // A long queue: connections that flood in are taken and judged here, where the oldest idle
    // one gives way, rather than left to the system, which drops the page's own as readily.
    listening = LoopbackSocket::listenOn (0, 256);
    if (listening == nullptr || (listenPort = listening->localPort()) == 0)
        return "the page server could not listen on 127.0.0.1";
    module = holdModuleOf (reinterpret_cast<const void*> (&anchorInThisModule));
    return {};
}

PageServer::Core::~Core()
{
    listening.reset();
    if (stopHandle >= 0)
        ::close (stopHandle);
    dropModuleReference (module);
}

void PageServer::Core::stop()
{
    if (stopping.exchange (true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (stopHandle, &one, sizeof (one));
    // The port refuses new connections from now on, not when the reception gets round to it.
    listening->shutDown();
}

void PageServer::Core::add (std::shared_ptr<Page> page)
{
    const std::lock_guard<std::mutex> hold (pagesLock);
    pages.push_back (std::move (page));
}

void PageServer::Core::remove (const Page* page)
{
    const std::lock_guard<std::mutex> hold (pagesLock);
    pages.erase (std::remove_if (pages.begin(), pages.end(), [page] (const auto& s) { return s.get() == page; }),
                    pages.end());
}

std::shared_ptr<PageServer::Page> PageServer::Core::find (const juce::String& token)
{
    const std::lock_guard<std::mutex> hold (pagesLock);
    std::shared_ptr<Page> found;
    // Every registered token is compared, so the time taken says nothing about which one came close.
    for (const auto& page : pages)
        if (equalInConstantTime (page->token, token))
            found = page;
    return found;
}

//==============================================================================
void PageServer::Core::receive()
{
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    while (! stopping.load())
    {
        fds.assign ({ { listening->handle(), POLLIN, 0 }, { stopHandle, POLLIN, 0 } });
        int timeout = -1;
        for (const auto& w : waiting)
        {
            fds.push_back ({ w.socket->handle(), POLLIN, 0 });
            const int left = millisecondsUntil (w.deadline);
            timeout = timeout < 0 ? left : juce::jmin (timeout, left);
        }

        if (::poll (fds.data(), (nfds_t) fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if ((fds[1].revents & POLLIN) != 0 || stopping.load())
            break;

        // What the waiting ones sent comes before new connections, so a page's request that is
        // already in is served before anyone could push it out.
        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (fds[i + 2].revents != 0)
                readWaiting (waiting[i]);
        waiting.erase (std::remove_if (waiting.begin(), waiting.end(), [] (const Waiting& w)
                                       { return w.socket == nullptr || millisecondsUntil (w.deadline) == 0; }),
                       waiting.end());

        if ((fds[0].revents & POLLIN) != 0)
            acceptWaiting (waiting);
    }
}

void PageServer::Core::acceptWaiting (std::vector<Waiting>& waiting)
{
    // A few per round, so that the connections already waiting are read in between.
    int taken = 0;
    for (; taken < 16; ++taken)
    {
        bool listenerFailed = false;
        auto socket = listening->accept (listenerFailed);
        if (socket == nullptr)
            break;
        if ((int) waiting.size() >= pageserver::maxWaitingConnections)
        {
            // The ones being let go are done with first; otherwise the one that waited longest goes.
            const auto done = std::find_if (waiting.begin(), waiting.end(), [] (const Waiting& w) { return w.lettingGo; });
            waiting.erase (done != waiting.end() ? done : waiting.begin());
        }
        Waiting entry;
        entry.socket = std::move (socket);
        entry.deadline = deadlineAfter (pageserver::requestHeadMs);
        waiting.push_back (std::move (entry));
    }

    // The listener said a connection is there but none could be taken (no descriptor free, say):
    // a moment's pause rather than a spin on a queue that stays full.
    if (taken == 0)
    {
        pollfd stop { stopHandle, POLLIN, 0 };
        ::poll (&stop, 1, 50);
    }
}

void PageServer::Core::readWaiting (Waiting& waiting)
{
    char chunk[4096];
    // Bounded per round: a client that keeps sending cannot hold the reception.
    for (int round = 0; round < 16 && waiting.socket != nullptr; ++round)
    {
        const int got = waiting.socket->read (chunk, (int) sizeof (chunk));
        if (got == LoopbackSocket::wouldBlock)
            return;
        if (got <= 0)
        {
            waiting.socket = nullptr;
            return;
        }
        if (waiting.lettingGo)
            continue;

        waiting.received.append (chunk, (std::size_t) got);
        if (const auto end = IncomingRequest::headEnd (waiting.received.data(), waiting.received.size()); end != 0)
            return end > IncomingRequest::maxHeaderBytes ? letGo (waiting, 431) : judge (waiting, end);
        if (waiting.received.size() > IncomingRequest::maxHeaderBytes)
            return letGo (waiting, 431);
    }
}

void PageServer::Core::judge (Waiting& waiting, std::size_t headLength)
{
    IncomingRequest request;
    if (const int status = request.parseHead (waiting.received.data(), headLength - 4); status != 0)
        return letGo (waiting, status);
    std::size_t bodyLength = 0;
    if (const int status = request.declaredBodyLength (bodyLength); status != 0)
        return letGo (waiting, status);

    const auto origin = "127.0.0.1:" + juce::String (listenPort);
    if (request.header ("host") != origin)
        return letGo (waiting, 403);

    // "/<token>/<rest>": a target without the token's closing slash names no page.
    const int slash = request.target.indexOfChar (1, '/');
    auto page = slash < 0 ? nullptr : find (request.target.substring (1, slash));
    if (page == nullptr)
        return letGo (waiting, 403);
    if (request.method == "POST" && request.header ("origin") != "http://" + origin)
        return letGo (waiting, 403);

    // Past its share a page is told to come back; the bridge retries its calls.
    if (! page->admitConnection())
        return letGo (waiting, 503);
    if (! handOn (waiting, std::move (request), page, headLength))
    {
        page->releaseConnection();
        letGo (waiting, 503);
    }
}

void PageServer::Core::letGo (Waiting& waiting, int status)
{
    // The answer is small and the socket's buffer empty: it goes in one write or not at all.
    const auto bytes = pageserver::refusalBytes (status);
    waiting.socket->write (bytes.data(), (int) bytes.size());
    waiting.socket->shutDownSending();
    waiting.lettingGo = true;
    waiting.received.clear();
    waiting.received.shrink_to_fit();
    waiting.deadline = deadlineAfter (pageserver::lingerMs);
}

bool PageServer::Core::handOn (Waiting& waiting, IncomingRequest request, std::shared_ptr<Page> page,
                               std::size_t headLength)
{
    if (served.load() >= pageserver::maxServedConnections || stopping.load())
        return false;
    auto socket = waiting.socket;
    ++served;
    ++liveThreads;
    try
    {
        std::thread ([self = shared_from_this(), socket, request = std::move (request), page,
                      bodyStart = waiting.received.substr (headLength)]() mutable
        {
            self->serve (*socket, request, page, bodyStart);
            page->releaseConnection();
            --self->served;
            page.reset();
            socket.reset();
            self.reset();
            --liveThreads;
        }).detach();
    }
    catch (const std::system_error&)
    {
        --served;
        --liveThreads;
        return false;
    }
    waiting.socket = nullptr;
    return true;
}
} // namespace morlex
