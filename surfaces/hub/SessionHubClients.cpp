#include "platform/JsonText.h"
#include "platform/LoopbackPeer.h"
#include "surfaces/hub/SessionHubParts.h"

namespace morlex
{
namespace
{
const char* const tooManyLine = "{\"id\":0,\"ok\":false,\"error\":\"too many connections\"}\n";
const char* const tooDeepLine = "{\"id\":null,\"ok\":false,\"error\":\"request too deeply nested\"}\n";
} // namespace

SessionHub::ClientSession::ClientSession (SessionHub& owner, std::unique_ptr<LoopbackSocket> socketToOwn)
    : juce::Thread ("Morlex hub client"), hub (owner), connection (std::move (socketToOwn)),
      started (juce::Time::getMillisecondCounter())
{
}

SessionHub::ClientSession::~ClientSession()
{
    end();
    // Once ended, the thread's every wait is bounded (a write waits at most a second and the
    // shut socket refuses it; a forwarded call is given up within 100 ms), so it ends within
    // about a second even on a slow machine; the socket must not go while the thread holds it.
    if (! waitForThreadToExit (2000))
    {
        juce::Logger::writeToLog ("[SessionHub] a client connection is slow to close");
        waitForThreadToExit (-1);
    }
}

void SessionHub::ClientSession::end()
{
    signalThreadShouldExit();
    connection->shutDown();
}

void SessionHub::ClientSession::run()
{
    serve();
    // The client reads the end of the stream at once, not when the session is reaped.
    connection->shutDown();
}

void SessionHub::ClientSession::serve()
{
    juce::MemoryBlock line;
    line.ensureSize (256);
    size_t used = 0;
    char chunk[4096];
    // Until the connection has logged in, its lines are held to the length of a login request.
    const auto lineLimit = [this]
    {
        return isAuthenticated() ? hub.settings.maxLineBytes : juce::jmin (hub.settings.maxLineBytes, hub.settings.maxLoginLineBytes);
    };
    auto limit = lineLimit();

    while (! threadShouldExit() && connection->isConnected())
    {
        // A connection that has not logged in in time gives its place to others.
        if (! isAuthenticated() && juce::Time::getMillisecondCounter() - started > (juce::uint32) hub.settings.loginMs)
            break;

        const auto readable = connection->waitUntilReadable (200);
        if (readable == LoopbackSocket::Wait::failed)
            break;
        if (readable == LoopbackSocket::Wait::timedOut)
            continue;

        const int got = connection->read (chunk, (int) sizeof (chunk));
        if (got == LoopbackSocket::wouldBlock)
            continue;
        if (got <= 0)
            break;

        for (int i = 0; i < got; ++i)
        {
            if (chunk[i] != '\n')
            {
                if (used >= limit)
                {
                    // A client whose first call is large is told why, not just dropped.
                    if (! isAuthenticated())
                        refuseLongFirstLine (limit);
                    return;
                }
                if (used >= line.getSize())
                    line.ensureSize (juce::jmax (used + 1, juce::jmin (line.getSize() * 2, limit + 1)));
                static_cast<char*> (line.getData())[used++] = chunk[i];
                continue;
            }

            const auto request = HubRequest::read (line.getData(), used);
            used = 0;
            if (! answerLine (request))
                return;
            limit = lineLimit();
        }
    }
}

void SessionHub::ClientSession::refuseLongFirstLine (std::size_t limit)
{
    const auto reply = "{\"id\":null,\"ok\":false,\"error\":\"first request longer than " + std::to_string (limit)
                       + " bytes\"}\n";
    if (! hub.sendAll (*connection, reply, this))
        return;

    // Closed with the rest of its line unread, the connection would be reset, and a reset can
    // throw the reply away before the client reads it: the rest is read and dropped until the
    // client ends, within a bound of time and bytes.
    connection->shutDownSending();
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) hub.settings.loginMs;
    std::size_t dropped = 0;
    char chunk[4096];
    while (! threadShouldExit() && dropped <= hub.settings.maxLineBytes)
    {
        const auto now = juce::Time::getMillisecondCounter();
        if ((juce::int32) (deadline - now) <= 0
            || connection->waitUntilReadable ((int) (deadline - now)) != LoopbackSocket::Wait::ready)
            return;
        const int got = connection->read (chunk, (int) sizeof (chunk));
        if (got == LoopbackSocket::wouldBlock)
            continue;
        if (got <= 0)
            return;
        dropped += (std::size_t) got;
    }
}

bool SessionHub::ClientSession::answerLine (const HubRequest& request)
{
    // A line nested too deeply never reached the parser: the client is told so and let go.
    if (request.kind == HubRequest::Kind::tooDeep)
    {
        hub.sendAll (*connection, tooDeepLine, this);
        return false;
    }

    auto answer = hub.handleRequest (request, *this);
    answer += '\n';
    if (! hub.sendAll (*connection, answer, this))
        return false;
    return isAuthenticated();
}

void SessionHub::acceptClient (std::unique_ptr<LoopbackSocket> socket)
{
    // Only this user's processes can read the token, so no one else has any business here; and
    // a connection of another user that took a place, even for the login time, could keep this
    // user's clients out. It is closed at once and counts for nothing. A peer that cannot be
    // told (gone already, or the kernel's table unreadable) is treated alike: that is safe,
    // and on Linux the table is always there.
    const auto peer = LoopbackPeer::owner (socket->handle());
    if (! peer.has_value() || *peer != LoopbackPeer::currentUser())
    {
        if (! peer.has_value() && ! unknownPeerLogged.exchange (true))
            juce::Logger::writeToLog ("[SessionHub] a connection was closed: the user at its other end could not be told");
        socket->shutDown();
        return;
    }

    int loggedIn = 0;
    bool refused = false;
    std::vector<ClientSession*> waiting;
    {
        const juce::ScopedLock lock (sessionsLock);
        for (auto& session : sessions)
        {
            if (! session->isThreadRunning() || session->threadShouldExit())
                continue;
            if (session->isAuthenticated())
                ++loggedIn;
            else
                waiting.push_back (session.get());
        }

        // Connections that never log in must not keep out the ones that do: past the limit,
        // the oldest waiting one is pushed out, but only once half of its login time is gone,
        // so that a flood of connections cannot push out a client before it logs in. end()
        // only signals; the reaper deletes it.
        if (loggedIn < settings.maxClients && (int) waiting.size() >= settings.maxWaitingClients)
        {
            auto oldest = std::min_element (waiting.begin(), waiting.end(), [] (auto* a, auto* b)
                                            { return (juce::int32) (a->startedAt() - b->startedAt()) < 0; });
            const auto age = juce::Time::getMillisecondCounter() - (*oldest)->startedAt();
            if (age < (juce::uint32) settings.loginMs / 2)
                refused = true;
            else
                (*oldest)->end();
        }
    }

    if (loggedIn >= settings.maxClients || refused)
    {
        sendAll (*socket, tooManyLine, nullptr);
        return;
    }

    auto session = std::make_unique<ClientSession> (*this, std::move (socket));
    if (! session->startThread())
        return;

    const juce::ScopedLock lock (sessionsLock);
    if (threadShouldExit())
    {
        session->end();
        return; // the destructor waits for its thread
    }
    sessions.push_back (std::move (session));
}

bool SessionHub::admit (ClientSession& session)
{
    if (session.isAuthenticated())
        return true;

    const juce::ScopedLock lock (sessionsLock);
    int loggedIn = 0;
    for (auto& other : sessions)
        if (other.get() != &session && other->isAuthenticated() && other->isThreadRunning())
            ++loggedIn;
    if (loggedIn >= settings.maxClients)
        return false;
    session.markAuthenticated();
    return true;
}

void SessionHub::closeSessions()
{
    std::vector<std::unique_ptr<ClientSession>> closing;
    {
        const juce::ScopedLock lock (sessionsLock);
        closing.swap (sessions);
    }
    for (auto& session : closing)
        session->end();
    // Each destructor waits for its thread.
    closing.clear();
}

bool SessionHub::sendAll (LoopbackSocket& socket, const std::string& text, const juce::Thread* session) const
{
    return socket.writeAll (text.data(), text.size(), settings.sendTimeoutMs,
                            [session] { return session != nullptr && session->threadShouldExit(); });
}
} // namespace morlex
