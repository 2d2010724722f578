#include "surfaces/webview/PageServer.h"

#include "platform/JsonLimits.h"
#include "platform/JsonText.h"
#include "platform/Platform.h"
#include "surfaces/webview/HttpRequest.h"
#include "surfaces/webview/PageBackendScript.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morlex
{
namespace
{
constexpr int maxConnections = 16;
constexpr int requestTimeoutMs = 5000;
constexpr int sendTimeoutMs = 5000;
constexpr int longPollMs = 20000;
constexpr int tokenBytes = 16;

// The bridge script stands inline in each page and the page's markup carries style attributes;
// the page's own scripts (modules), style sheets and fonts come from its own address.
constexpr const char* contentSecurityPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

const char* reasonPhrase (int status)
{
    switch (status)
    {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

bool sendAll (int socketHandle, const char* data, std::size_t size)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) sendTimeoutMs;
    while (size > 0)
    {
        const auto sent = ::send (socketHandle, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
        {
            data += sent;
            size -= (std::size_t) sent;
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            return false;
        pollfd out { socketHandle, POLLOUT, 0 };
        ::poll (&out, 1, (int) (deadline - now));
    }
    return true;
}

void respond (int socketHandle, int status, const juce::String& mimeType, const void* body, std::size_t size)
{
    juce::String head;
    head << "HTTP/1.1 " << status << " " << reasonPhrase (status) << "\r\n"
         << "Content-Type: " << mimeType << "\r\n"
         << "Content-Length: " << (juce::int64) size << "\r\n"
         << "Cache-Control: no-store\r\n"
         << "Content-Security-Policy: " << contentSecurityPolicy << "\r\n"
         << "X-Content-Type-Options: nosniff\r\n"
         << "Referrer-Policy: no-referrer\r\n"
         << "Cross-Origin-Resource-Policy: same-origin\r\n"
         << "Connection: close\r\n\r\n";
    // One write for head and body: the answer leaves in as few packets as it fits.
    auto bytes = head.toStdString();
    bytes.append (static_cast<const char*> (body), size);
    sendAll (socketHandle, bytes.data(), bytes.size());
}

void respondText (int socketHandle, int status, const juce::String& text = {})
{
    const auto body = (text.isEmpty() ? juce::String (reasonPhrase (status)) : text).toStdString();
    respond (socketHandle, status, "text/plain;charset=utf-8", body.data(), body.size());
}

/** Closes after the answer went out; reading what the peer still sends keeps the answer from
    being cut off by a reset. */
void finish (int socketHandle)
{
    ::shutdown (socketHandle, SHUT_WR);
    char drain[1024];
    for (int i = 0; i < 64; ++i)
    {
        pollfd in { socketHandle, POLLIN, 0 };
        if (::poll (&in, 1, 100) <= 0 || ::recv (socketHandle, drain, sizeof (drain), 0) <= 0)
            break;
    }
    ::close (socketHandle);
}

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

juce::var errorAnswer (const juce::String& message)
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", false);
    answer->setProperty ("error", message);
    return juce::var (answer);
}
} // namespace

//==============================================================================
/** One registered page: its token, its options, the calls it waits for and the answers not yet fetched. */
class PageServer::Session final
{
public:
    Session (juce::String pageToken, PageOptions pageOptions)
        : token (std::move (pageToken)), options (std::move (pageOptions))
    {
    }

    const juce::String token;
    const PageOptions options;

    // any thread
    /** A new call's id; empty once the page is revoked. */
    std::optional<std::int64_t> beginCall (const juce::var& resultId)
    {
        const std::lock_guard<std::mutex> hold (lock);
        if (revoked)
            return std::nullopt;
        const auto id = nextCall++;
        pending.emplace (id, resultId);
        return id;
    }

    /** Answers a call once; later answers of the same call are dropped. */
    void complete (std::int64_t id, const juce::var& result)
    {
        const std::lock_guard<std::mutex> hold (lock);
        const auto found = pending.find (id);
        if (found == pending.end())
            return;
        events.add (completionEvent (found->second, result));
        pending.erase (found);
        changed.notify_all();
    }

    /** Waits up to timeoutMs for answers and takes them as a JSON array; empty once revoked
        with nothing left to fetch. */
    std::optional<juce::String> takeEvents (int timeoutMs, const std::atomic<bool>& stopping)
    {
        std::unique_lock<std::mutex> hold (lock);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (events.isEmpty() && ! revoked && ! stopping.load())
            if (changed.wait_until (hold, until) == std::cv_status::timeout)
                break;
        if (events.isEmpty() && revoked)
            return std::nullopt;
        auto text = "[" + events.joinIntoString (",") + "]";
        events.clear();
        return text;
    }

    /** Refuses every later call and answers the waiting ones with the closed-window error. */
    void revoke()
    {
        const std::lock_guard<std::mutex> hold (lock);
        revoked = true;
        for (const auto& [id, resultId] : pending)
            events.add (completionEvent (resultId, errorAnswer (windowClosedError)));
        pending.clear();
        changed.notify_all();
    }

    bool isRevoked()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return revoked;
    }

private:
    static juce::String completionEvent (const juce::var& resultId, const juce::var& result)
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("promiseId", resultId);
        payload->setProperty ("result", result);
        auto* event = new juce::DynamicObject();
        event->setProperty ("name", "__juce__complete");
        event->setProperty ("payload", juce::var (payload));
        // Written as every answer that leaves the plug-in: a control character in a plug-in's
        // name must not make the page's parser refuse the whole event.
        return toJsonText (juce::var (event));
    }

    std::mutex lock;
    std::condition_variable changed;
    bool revoked = false;
    std::int64_t nextCall = 0;
    std::map<std::int64_t, juce::var> pending;
    juce::StringArray events;
};

//==============================================================================
/** The listening socket, its accept thread and one thread per connection (at most maxConnections). */
class PageServer::Listener final
{
public:
    static std::shared_ptr<Listener> start (juce::String& error)
    {
        auto listener = std::shared_ptr<Listener> (new Listener());
        error = listener->open();
        if (error.isNotEmpty())
            return nullptr;
        listener->acceptThread = std::thread ([raw = listener.get()] { raw->acceptLoop(); });
        return listener;
    }

    ~Listener()
    {
        stopping.store (true);
        if (stopHandle >= 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (stopHandle, &one, sizeof (one));
        }
        if (acceptThread.joinable())
            acceptThread.join();
        for (auto& worker : workers)
            worker.thread.join();
        if (listenHandle >= 0)
            ::close (listenHandle);
        if (stopHandle >= 0)
            ::close (stopHandle);
    }

    int port = 0;

    void add (std::shared_ptr<Session> session)
    {
        const std::lock_guard<std::mutex> hold (sessionsLock);
        sessions.push_back (std::move (session));
    }

    void remove (const Session* session)
    {
        const std::lock_guard<std::mutex> hold (sessionsLock);
        sessions.erase (std::remove_if (sessions.begin(), sessions.end(),
                                        [session] (const auto& s) { return s.get() == session; }),
                        sessions.end());
    }

private:
    struct Worker
    {
        std::thread thread;
        std::atomic<bool> done { false };
    };

    Listener() = default;

    juce::String open()
    {
        stopHandle = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
        listenHandle = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stopHandle < 0 || listenHandle < 0)
            return "the page server could not make its socket";

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof (address);
        if (::bind (listenHandle, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::listen (listenHandle, 32) != 0
            || ::getsockname (listenHandle, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return "the page server could not listen on 127.0.0.1";
        port = ntohs (address.sin_port);
        return {};
    }

    std::shared_ptr<Session> find (const juce::String& token)
    {
        const std::lock_guard<std::mutex> hold (sessionsLock);
        std::shared_ptr<Session> found;
        // Every registered token is compared, so the time taken says nothing about which one came close.
        for (const auto& session : sessions)
            if (equalInConstantTime (session->token, token))
                found = session;
        return found;
    }

    void acceptLoop()
    {
        while (! stopping.load())
        {
            pollfd fds[2] = { { listenHandle, POLLIN, 0 }, { stopHandle, POLLIN, 0 } };
            if (::poll (fds, 2, -1) < 0 && errno != EINTR)
                break;
            if ((fds[1].revents & POLLIN) != 0)
                break;
            if ((fds[0].revents & POLLIN) == 0)
                continue;

            const int connection = ::accept4 (listenHandle, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            const int noDelay = 1;
            ::setsockopt (connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof (noDelay));

            reapWorkers();
            if (workers.size() >= (std::size_t) maxConnections)
            {
                respondText (connection, 503);
                ::close (connection);
                continue;
            }
            auto& worker = workers.emplace_back();
            worker.thread = std::thread ([this, connection, &worker]
            {
                serve (connection);
                worker.done.store (true);
            });
        }
    }

    void reapWorkers()
    {
        for (auto it = workers.begin(); it != workers.end();)
        {
            if (it->done.load())
            {
                it->thread.join();
                it = workers.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    void serve (int connection)
    {
        HttpRequest request;
        const auto outcome = request.read (connection, stopHandle, requestTimeoutMs);
        if (outcome.refusal != 0)
            respondText (connection, outcome.refusal);
        else if (outcome.complete)
            handle (connection, request);
        finish (connection);
    }

    void handle (int connection, const HttpRequest& request)
    {
        const auto origin = "127.0.0.1:" + juce::String (port);
        if (request.header ("host") != origin)
            return respondText (connection, 403);

        // "/<token>/<rest>": a target without the token's closing slash names no page.
        const auto& target = request.target;
        const int slash = target.indexOfChar (1, '/');
        if (slash < 0)
            return respondText (connection, 403);
        const auto session = find (target.substring (1, slash));
        if (session == nullptr)
            return respondText (connection, 403);

        if (request.method == "POST" && request.header ("origin") != "http://" + origin)
            return respondText (connection, 403);

        const auto rest = target.substring (slash + 1);
        if (rest == "__juce__/invoke")
            return request.method == "POST" ? invoke (connection, session, request) : respondText (connection, 405);
        if (rest == "__juce__/events")
            return request.method == "GET" ? events (connection, *session) : respondText (connection, 405);
        if (request.method != "GET")
            return respondText (connection, 405);
        // Queries and fragments name nothing the page has.
        if (rest.containsAnyOf ("?#"))
            return respondText (connection, 404);

        const auto& provider = session->options.resourceProvider();
        const auto resource = provider ? provider ("/" + rest) : std::nullopt;
        if (! resource.has_value())
            return respondText (connection, 404);

        if (resource->mimeType.startsWithIgnoreCase ("text/html") && session->options.nativeIntegrationEnabled())
        {
            const auto page = PageBackendScript::injectInto (resource->data);
            return respond (connection, 200, resource->mimeType, page.data(), page.size());
        }
        respond (connection, 200, resource->mimeType, resource->data.data(), resource->data.size());
    }

    void invoke (int connection, const std::shared_ptr<Session>& session, const HttpRequest& request)
    {
        juce::var call;
        parseJsonLimited (request.body.toString(), call);
        const auto name = call.getProperty ("name", {});
        const auto params = call.getProperty ("params", juce::var (juce::Array<juce::var>()));
        if (! call.isObject() || ! name.isString() || ! params.isArray() || ! call.hasProperty ("resultId"))
            return respondText (connection, 400);

        const auto id = session->beginCall (call["resultId"]);
        if (! id.has_value())
            return respondText (connection, 403);

        std::weak_ptr<Session> weak = session;
        const auto posted = juce::MessageManager::callAsync (
            [weak, callId = *id, native = name.toString(), args = *params.getArray()]
            {
                const auto page = weak.lock();
                if (page == nullptr || page->isRevoked())
                    return;
                PageOptions::NativeFunctionCompletion done = [weak, callId] (juce::var result)
                {
                    if (const auto open = weak.lock())
                        open->complete (callId, result);
                };
                for (const auto& entry : page->options.nativeFunctions())
                    if (entry.name == native)
                        return entry.function (args, std::move (done));
                done (errorAnswer ("unknown native function: " + native));
            });
        if (! posted)
            session->complete (*id, errorAnswer (windowClosedError));
        respond (connection, 202, "application/json;charset=utf-8", "{}", 2);
    }

    void events (int connection, Session& session)
    {
        const auto text = session.takeEvents (longPollMs, stopping);
        if (! text.has_value())
            return respondText (connection, 403);
        const auto bytes = text->toStdString();
        respond (connection, 200, "application/json;charset=utf-8", bytes.data(), bytes.size());
    }

    int listenHandle = -1;
    int stopHandle = -1;
    std::atomic<bool> stopping { false };
    std::thread acceptThread;
    std::list<Worker> workers; // accept thread only, and the destructor after it ended

    std::mutex sessionsLock;
    std::vector<std::shared_ptr<Session>> sessions;
};

//==============================================================================
namespace
{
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

PageServer::Registration::Registration (std::shared_ptr<Listener> server, std::shared_ptr<Session> page)
    : listener (std::move (server)), session (std::move (page))
{
}

PageServer::Registration::~Registration()
{
    session->revoke();
    listener->remove (session.get());
    const std::lock_guard<std::mutex> hold (serverLock());
    listener.reset();
}

juce::String PageServer::Registration::rootUrl() const
{
    return "http://127.0.0.1:" + juce::String (listener->port) + "/" + session->token + "/";
}

juce::String PageServer::Registration::token() const { return session->token; }

int PageServer::Registration::port() const noexcept { return listener->port; }

std::unique_ptr<PageServer::Registration> PageServer::registerPage (PageOptions options, juce::String& error)
{
    std::uint8_t random[tokenBytes];
    if (! fillRandomBytes (random, tokenBytes))
    {
        error = "the page server found no secure random bytes for a token";
        return nullptr;
    }
    auto session = std::make_shared<Session> (juce::String::toHexString (random, tokenBytes, 0), std::move (options));

    const std::lock_guard<std::mutex> hold (serverLock());
    auto listener = runningServer().lock();
    if (listener == nullptr)
    {
        listener = Listener::start (error);
        if (listener == nullptr)
            return nullptr;
        runningServer() = listener;
    }
    listener->add (session);
    return std::unique_ptr<Registration> (new Registration (std::move (listener), std::move (session)));
}

int PageServer::runningPort()
{
    const std::lock_guard<std::mutex> hold (serverLock());
    const auto listener = runningServer().lock();
    return listener != nullptr ? listener->port : 0;
}
} // namespace morlex
