// A registered page's requests, each on a thread of its own: its resources, its calls to the
// natives on the message thread, which carry back the answers that come at once, and the long
// poll that carries the others.
#include "platform/JsonLimits.h"
#include "platform/Utf8Text.h"
#include "surfaces/webview/PageBackendScript.h"
#include "surfaces/webview/PageServerParts.h"

#include <juce_events/juce_events.h>

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace morlex
{
namespace
{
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

/** A long poll's client sends nothing after its request: anything readable (more bytes, the end
    of its stream, a reset) means it went. Browsers never half-close a request they wait on. */
bool pollClientWent (const pollfd& entry) noexcept
{
    return (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool hasClientGone (int socketHandle) noexcept
{
    pollfd entry { socketHandle, POLLIN | POLLRDHUP, 0 };
    return ::poll (&entry, 1, 0) != 0 && pollClientWent (entry);
}
} // namespace

namespace pageserver
{
std::string answerBytes (int status, const juce::String& mimeType, const void* body, std::size_t size)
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
    return bytes;
}

juce::var errorAnswer (const juce::String& message)
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", false);
    answer->setProperty ("error", message);
    return juce::var (answer);
}

std::string refusalBytes (int status, const juce::String& text)
{
    const auto body = (text.isEmpty() ? juce::String (reasonPhrase (status)) : text).toStdString();
    return answerBytes (status, "text/plain;charset=utf-8", body.data(), body.size());
}
} // namespace pageserver

void PageServer::Core::serve (LoopbackSocket& socket, IncomingRequest& request, const std::shared_ptr<Page>& page,
                              const std::string& bodyStart)
{
    const auto deadline = deadlineAfter (pageserver::requestBodyMs);
    const auto outcome = request.readBody (socket.handle(), stopHandle, deadline, bodyStart.data(), bodyStart.size());
    if (outcome.refusal != 0)
        send (socket, pageserver::refusalBytes (outcome.refusal));
    else if (outcome.complete)
        handle (socket, request, page);
    finish (socket);
}

void PageServer::Core::handle (LoopbackSocket& socket, const IncomingRequest& request, const std::shared_ptr<Page>& page)
{
    const auto& target = request.target;
    const auto rest = target.substring (target.indexOfChar (1, '/') + 1);
    const auto refuse = [this, &socket] (int status) { send (socket, pageserver::refusalBytes (status)); };

    if (rest == "__juce__/invoke")
        return request.method == "POST" ? invoke (socket, page, request) : refuse (405);
    if (rest == "__juce__/events")
        return request.method == "GET" ? events (socket, *page) : refuse (405);
    if (request.method != "GET")
        return refuse (405);
    // Queries and fragments name nothing the page has.
    if (rest.containsAnyOf ("?#"))
        return refuse (404);

    const auto& provider = page->options.resourceProvider();
    const auto resource = provider ? provider ("/" + rest) : std::nullopt;
    if (! resource.has_value())
        return refuse (404);

    if (resource->mimeType.startsWithIgnoreCase ("text/html") && page->options.nativeIntegrationEnabled())
    {
        const auto markup = PageBackendScript::injectInto (resource->data);
        send (socket, pageserver::answerBytes (200, resource->mimeType, markup.data(), markup.size()));
        return;
    }
    send (socket, pageserver::answerBytes (200, resource->mimeType, resource->data.data(), resource->data.size()));
}

void PageServer::Core::invoke (LoopbackSocket& socket, const std::shared_ptr<Page>& page, const IncomingRequest& request)
{
    juce::var call;
    parseJsonLimited (utf8Text (request.body.getData(), request.body.getSize()), call);
    const auto name = call.getProperty ("name", {});
    const auto params = call.getProperty ("params", juce::var (juce::Array<juce::var>()));
    if (! call.isObject() || ! name.isString() || ! params.isArray() || ! call.hasProperty ("resultId"))
        return (void) send (socket, pageserver::refusalBytes (400));

    const auto id = page->beginCall (call["resultId"]);
    if (! id.has_value())
        return (void) send (socket, pageserver::refusalBytes (403));

    // The request waits a little for its answer and carries it back itself: a call that the
    // message thread answers at once costs the page one request, not this and a long poll's.
    const int wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake >= 0)
        page->awaitAnswer (*id, wake);

    std::weak_ptr<Page> weak = page;
    const auto posted = juce::MessageManager::callAsync (
        [weak, callId = *id, native = name.toString(), args = *params.getArray()]
        {
            const auto alive = weak.lock();
            if (alive == nullptr || alive->isRevoked())
                return;
            PageOptions::NativeFunctionCompletion done = [weak, callId] (juce::var result)
            {
                if (const auto open = weak.lock())
                    open->complete (callId, result);
            };
            for (const auto& entry : alive->options.nativeFunctions())
                if (entry.name == native)
                    return entry.function (args, std::move (done));
            done (pageserver::errorAnswer ("unknown native function: " + native));
        });
    if (! posted)
        page->complete (*id, pageserver::errorAnswer (windowClosedError));
    if (wake >= 0)
    {
        const auto answer = awaitAnswer (socket, *page, *id, wake);
        ::close (wake);
        if (answer.has_value())
        {
            const auto text = ("[" + *answer + "]").toStdString();
            if (hasClientGone (socket.handle())
                || ! send (socket, pageserver::answerBytes (200, "application/json;charset=utf-8", text.data(), text.size())))
                page->putBack (juce::StringArray (*answer));
            return;
        }
    }
    // Handed on and not answered yet: the answer comes by the long poll.
    send (socket, pageserver::answerBytes (202, "application/json;charset=utf-8", "{}", 2));
}

std::optional<juce::String> PageServer::Core::awaitAnswer (LoopbackSocket& socket, Page& page, std::int64_t id,
                                                           int wake)
{
    const auto deadline = deadlineAfter (pageserver::answerInlineMs);
    for (;;)
    {
        const int left = millisecondsUntil (deadline);
        pollfd fds[3] = { { wake, POLLIN, 0 }, { stopHandle, POLLIN, 0 }, { socket.handle(), POLLIN | POLLRDHUP, 0 } };
        if (left == 0 || stopping.load() || (::poll (fds, 3, left) < 0 && errno != EINTR) || (fds[0].revents & POLLIN) != 0
            || (fds[1].revents & POLLIN) != 0 || pollClientWent (fds[2]))
            break;
    }
    return page.endWait (id);
}

void PageServer::Core::events (LoopbackSocket& socket, Page& page)
{
    const int wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return (void) send (socket, pageserver::refusalBytes (503));
    page.addWaiter (wake);

    const auto deadline = deadlineAfter (pageserver::longPollMs);
    for (;;)
    {
        if (auto taken = page.takeEvents(); ! taken.isEmpty())
        {
            // An answer goes only to a poll whose client is still there; otherwise, or when it
            // cannot be written, it waits for the next poll.
            const auto text = ("[" + taken.joinIntoString (",") + "]").toStdString();
            if (hasClientGone (socket.handle())
                || ! send (socket, pageserver::answerBytes (200, "application/json;charset=utf-8", text.data(), text.size())))
                page.putBack (taken);
            break;
        }
        if (page.isRevoked())
        {
            send (socket, pageserver::refusalBytes (403));
            break;
        }
        const int left = millisecondsUntil (deadline);
        if (left == 0 || stopping.load())
        {
            send (socket, pageserver::answerBytes (200, "application/json;charset=utf-8", "[]", 2));
            break;
        }

        pollfd fds[3] = { { socket.handle(), POLLIN | POLLRDHUP, 0 }, { wake, POLLIN, 0 }, { stopHandle, POLLIN, 0 } };
        if (::poll (fds, 3, left) < 0 && errno != EINTR)
            break;
        if (pollClientWent (fds[0]))
            break;
        if ((fds[1].revents & POLLIN) != 0)
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read (wake, &count, sizeof (count));
        }
    }

    page.removeWaiter (wake);
    ::close (wake);
}

bool PageServer::Core::send (LoopbackSocket& socket, const std::string& bytes)
{
    return socket.writeAll (bytes.data(), bytes.size(), pageserver::sendTimeoutMs);
}

void PageServer::Core::finish (LoopbackSocket& socket)
{
    // Reading what the peer still sends keeps the answer from being cut off by a reset; a
    // peer that keeps sending is given up on after a bounded time, and at once on stop.
    socket.shutDownSending();
    const auto deadline = deadlineAfter (pageserver::lingerMs);
    char drain[1024];
    for (;;)
    {
        const int left = millisecondsUntil (deadline);
        pollfd fds[2] = { { socket.handle(), POLLIN, 0 }, { stopHandle, POLLIN, 0 } };
        if (left == 0 || ::poll (fds, 2, left) <= 0 || (fds[1].revents & POLLIN) != 0)
            return;
        const int got = socket.read (drain, (int) sizeof (drain));
        if (got == 0 || got == LoopbackSocket::failed)
            return;
    }
}
} // namespace morlex
