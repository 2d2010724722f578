/*
 * Plays a small HTTP server on a loopback port for tests. The constructor binds the port and
 * starts an accept thread, which gives each connection its own thread to read a request, record
 * it, run the script and send or withhold the answer. The record is shared with the test's thread,
 * so the mutex guards it on both sides. Blocking waits are cut into short polls of the stopping
 * flag, which lets the destructor join the threads.
 */
#include "support/ScriptedService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morlex::test
{
ScriptedService::ScriptedService (Script scriptToPlay) : script (std::move (scriptToPlay))
{
    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so services running side by side do not collide;
    // getsockname below reads back the choice.
    address.sin_port = 0;
    ::bind (listener, (sockaddr*) &address, sizeof (address));
    ::listen (listener, 64);
    socklen_t length = sizeof (address);
    ::getsockname (listener, (sockaddr*) &address, &length);
    boundPort = ntohs (address.sin_port);
    // Started last, because serve() uses the listener at once.
    thread = std::thread ([this] { serve(); });
}

ScriptedService::~ScriptedService()
{
    stopping = true;
    ::shutdown (listener, SHUT_RDWR);
    // The accept thread must end before clients is walked, since serve() appends to it. The
    // listener is closed after that, so its descriptor number cannot be reused while still polled.
    thread.join();
    for (auto& client : clients)
        client.join();
    ::close (listener);
}

ScriptedService::Answer ScriptedService::json (const juce::var& value, int status)
{
    Answer answer;
    answer.status = status;
    answer.body = juce::JSON::toString (value, true);
    return answer;
}

void ScriptedService::serve()
{
    while (! stopping)
    {
        pollfd wait { listener, POLLIN, 0 };
        if (::poll (&wait, 1, 50) <= 0)
            continue;
        const int client = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        clients.emplace_back ([this, client] { handle (client); });
    }
}

void ScriptedService::handle (int client)
{
    std::string data;
    char buffer[8192];
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    while (! stopping)
    {
        pollfd wait { client, POLLIN, 0 };
        if (::poll (&wait, 1, 50) <= 0)
            continue;
        const auto got = ::recv (client, buffer, sizeof (buffer), 0);
        if (got <= 0)
            break;
        data.append (buffer, (std::size_t) got);
        // Searches all bytes so far, as the blank line may be split between two reads.
        if (headerEnd == std::string::npos && (headerEnd = data.find ("\r\n\r\n")) != std::string::npos)
        {
            const auto head = juce::String (data.substr (0, headerEnd));
            for (const auto& line : juce::StringArray::fromLines (head))
                if (line.startsWithIgnoreCase ("content-length:"))
                    contentLength = (std::size_t) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
        }
        // With headerEnd at 100 and a content length of 20, the request is complete at 124 bytes,
        // 4 being the blank line's CR LF CR LF. Without a length header the head alone completes
        // it.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength)
            break;
    }
    if (headerEnd == std::string::npos)
    {
        ::close (client);
        return;
    }

    Request request;
    const auto lines = juce::StringArray::fromLines (juce::String (data.substr (0, headerEnd)));
    // "POST /a/b HTTP/1.1" gives "/a/b"; a query string would stay in the path.
    request.path = lines[0].fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
    for (int i = 1; i < lines.size(); ++i)
        request.headers.set (lines[i].upToFirstOccurrenceOf (":", false, false).trim().toLowerCase(),
                             lines[i].fromFirstOccurrenceOf (":", false, false).trim());
    request.bodyText = juce::String::fromUTF8 (data.data() + headerEnd + 4, (int) contentLength);
    request.body = juce::JSON::parse (request.bodyText);
    {
        // Recorded before the script runs, so waitFor() also sees requests whose answer is delayed
        // or withheld.
        const std::lock_guard<std::mutex> lock (mutex);
        received.push_back (request);
    }

    // Runs outside the lock on the connection's thread, so simultaneous connections can call the
    // script concurrently.
    const auto answer = script (request);
    for (int waited = 0; waited < answer.delayMs && ! stopping; waited += 10)
        juce::Thread::sleep (10);
    if (answer.hang)
    {
        while (! stopping)
        {
            pollfd wait { client, POLLIN, 0 };
            if (::poll (&wait, 1, 50) > 0 && ::recv (client, buffer, sizeof (buffer), 0) <= 0)
                break;
        }
    }
    else if (! answer.closeAtOnce && ! stopping)
    {
        const auto body = answer.bytes.empty() ? std::string (answer.body.toRawUTF8()) : answer.bytes;
        std::string response = "HTTP/1.1 " + std::to_string (answer.status) + " Scripted\r\n"
                             + "Content-Type: application/json\r\nConnection: close\r\n" + answer.headers.toStdString()
                             + "Content-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
        // Content-Length still states the full size: of an 11-byte body, 5 bytes are sent.
        if (answer.breakOff)
            response.resize (response.size() - body.size() + body.size() / 2);
        std::size_t sent = 0;
        while (sent < response.size())
        {
            // MSG_NOSIGNAL turns a departed client into an error return instead of a SIGPIPE that
            // could end the test process.
            const auto n = ::send (client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += (std::size_t) n;
        }
    }
    ::close (client);
}

std::vector<ScriptedService::Request> ScriptedService::requests() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return received;
}

int ScriptedService::countOf (const juce::String& pathEnd) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    int count = 0;
    for (const auto& request : received)
        count += request.path.endsWith (pathEnd) ? 1 : 0;
    return count;
}

bool ScriptedService::waitFor (const juce::String& pathEnd, int timeoutMs, int count) const
{
    // A timeout of 0 still checks once.
    for (int waited = 0; waited <= timeoutMs; waited += 5)
    {
        if (countOf (pathEnd) >= count)
            return true;
        juce::Thread::sleep (5);
    }
    return false;
}
} // namespace morlex::test
