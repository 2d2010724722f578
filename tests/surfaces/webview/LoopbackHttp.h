#pragma once

#include "support/HostedPlugins.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morlex::test
{
/** One answer of the page server as a client reads it. */
struct HttpReply
{
    int status = 0; // 0: no answer (refused connection, or closed without one)
    juce::StringPairArray headers; // names in lower case
    std::string body;

    bool hasHeader (const char* lowerCaseName) const { return headers.containsKey (lowerCaseName); }
};

/** A blocking connection to 127.0.0.1:port; -1 when refused. */
inline int connectTo (int port)
{
    const int socketHandle = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons ((uint16_t) port);
    if (::connect (socketHandle, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (socketHandle);
        return -1;
    }
    return socketHandle;
}

/** Sends all of the text; false when the connection would not take it. */
inline bool sendText (int socketHandle, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();)
    {
        const auto n = ::send (socketHandle, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += (std::size_t) n;
    }
    return true;
}

/** Waits up to timeoutMs for the server to end the connection, reading and dropping what it
    sends; the milliseconds it took, or -1 when it was still open. */
inline int millisecondsUntilClosed (int socketHandle, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    char chunk[4096];
    for (;;)
    {
        const auto waited = (int) (juce::Time::getMillisecondCounter() - start);
        pollfd in { socketHandle, POLLIN, 0 };
        if (waited >= timeoutMs || ::poll (&in, 1, timeoutMs - waited) <= 0)
            return -1;
        if (::recv (socketHandle, chunk, sizeof (chunk), 0) <= 0)
            return (int) (juce::Time::getMillisecondCounter() - start);
    }
}

/** Sends the bytes as they are to 127.0.0.1:port and reads the whole answer (the server closes after each). */
inline HttpReply sendRaw (int port, const std::string& request, int timeoutMs = 30000)
{
    HttpReply reply;
    const int socketHandle = connectTo (port);
    if (socketHandle < 0)
        return reply;
    sendText (socketHandle, request); // the server may refuse before it has read everything

    std::string received;
    char chunk[8192];
    for (;;)
    {
        pollfd in { socketHandle, POLLIN, 0 };
        if (::poll (&in, 1, timeoutMs) <= 0)
            break;
        const auto n = ::recv (socketHandle, chunk, sizeof (chunk), 0);
        if (n <= 0)
            break;
        received.append (chunk, (std::size_t) n);
    }
    ::close (socketHandle);

    const auto headEnd = received.find ("\r\n\r\n");
    if (headEnd == std::string::npos)
        return reply;
    juce::StringArray lines;
    lines.addTokens (juce::String (received.substr (0, headEnd)), "\r\n", {});
    lines.removeEmptyStrings();
    reply.status = lines[0].fromFirstOccurrenceOf (" ", false, false).getIntValue();
    for (int i = 1; i < lines.size(); ++i)
        reply.headers.set (lines[i].upToFirstOccurrenceOf (":", false, false).trim().toLowerCase(),
                           lines[i].fromFirstOccurrenceOf (":", false, false).trim());
    reply.body = received.substr (headEnd + 4);
    return reply;
}

inline std::string getRequest (int port, const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\n\r\n";
}

inline std::string postRequest (int port, const std::string& target, const std::string& body)
{
    const auto origin = "127.0.0.1:" + std::to_string (port);
    return "POST " + target + " HTTP/1.1\r\nHost: " + origin + "\r\nOrigin: http://" + origin
           + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
}

/** What a call's answer brings the page: the POST's own body when the native answered while the
    request waited, otherwise what the next long poll carries. */
inline std::string answerOfCall (int port, const std::string& root, const std::string& call)
{
    const auto posted = sendRaw (port, postRequest (port, root + "__juce__/invoke", call));
    if (posted.status == 200)
        return posted.body;
    if (posted.status != 202)
        return "status " + std::to_string (posted.status);
    return sendRaw (port, getRequest (port, root + "__juce__/events")).body;
}

/** Runs the work on a thread of its own while this (the message) thread goes on delivering
    messages, as the page's requests meet the natives on the message thread. */
inline void offMessageThread (const std::function<void()>& work, int timeoutMs = 60000)
{
    std::atomic<bool> done { false };
    std::thread worker ([&] { work(); done.store (true); });
    pumpUntil ([&] { return done.load(); }, timeoutMs);
    worker.join();
}
} // namespace morlex::test
