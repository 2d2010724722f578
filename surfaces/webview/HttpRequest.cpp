/*
 * Reads one HTTP/1.x request from a socket and turns malformed or oversized ones into a status to
 * answer with. read collects bytes up to the blank line, has parseHead fill the method, target and
 * headers, then takes as much body as content-length announces. Each wait also ends when the stop
 * handle becomes readable. Nothing is cleared at the start, so an object serves for one request.
 */
#include "surfaces/webview/HttpRequest.h"

#include "platform/Utf8Text.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace morlex
{
namespace
{
// Tells the characters a method or header name may have. A blank is not among them, so "Host : x"
// is refused.
bool isToken (juce::juce_wchar c)
{
    return juce::CharacterFunctions::isLetterOrDigit (c) || juce::String ("!#$%&'*+-.^_`|~").containsChar (c);
}

/** Waits for the connection to have data; false on stop, time-out or error. */
bool waitReadable (int socketHandle, int stopHandle, int timeoutMs)
{
    pollfd fds[2] = { { socketHandle, POLLIN, 0 }, { stopHandle, POLLIN, 0 } };
    // A fixed deadline makes a wait resumed after a signal last only for the rest: interrupted
    // after 2000 of 5000 ms, it goes on for 3000.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            return false;
        const int ready = ::poll (fds, stopHandle >= 0 ? 2 : 1, (int) (deadline - now));
        if (ready < 0 && errno == EINTR)
            continue;
        // A stop wins even when data is there as well.
        if (ready <= 0 || (stopHandle >= 0 && (fds[1].revents & POLLIN) != 0))
            return false;
        // This includes a hang-up or error on the socket, which poll reports unasked; the recv
        // that follows finds out which.
        return true;
    }
}

/** Reads what the connection has, up to size bytes; 0 on stop, time-out, close or error. */
std::size_t receiveSome (int socketHandle, int stopHandle, int timeoutMs, char* into, std::size_t size)
{
    for (;;)
    {
        if (! waitReadable (socketHandle, stopHandle, timeoutMs))
            return 0;
        const auto got = ::recv (socketHandle, into, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        return got > 0 ? (std::size_t) got : 0;
    }
}
} // namespace

// Gives 0 when the head is accepted, else the status to refuse it with. The text comes without its
// closing blank line.
int HttpRequest::parseHead (const char* text, std::size_t length)
{
    juce::StringArray lines;
    // The bytes come from any local program: the framework's UTF-8 reader would copy a negative
    // length for some broken sequences, the checked one turns them into U+FFFD.
    lines.addTokens (utf8Text (text, length), "\n", {});
    for (auto& line : lines)
        if (line.endsWithChar ('\r'))
            line = line.dropLastCharacters (1);
    // Input that begins with the blank line leaves a head of length 0, and so no lines.
    if (lines.isEmpty())
        return 400;

    const auto& requestLine = lines[0];
    const auto parts = juce::StringArray::fromTokens (requestLine, " ", {});
    // Two blanks in a row make an empty fourth part and fail here. Tabs do not split, so they are
    // looked for separately.
    if (parts.size() != 3 || requestLine.containsChar ('\t') || ! parts[2].startsWith ("HTTP/1."))
        return 400;
    for (auto c : parts[0])
        if (! isToken (c))
            return 400;
    method = parts[0];
    target = parts[1];
    if (! target.startsWithChar ('/'))
        return 400;

    for (int i = 1; i < lines.size(); ++i)
    {
        const auto& line = lines[i];
        // -1 means no colon, 0 an empty name.
        const int colon = line.indexOfChar (':');
        // Folded continuation lines and names with blanks are refused: they hide one header inside another.
        if (colon <= 0 || line.startsWithChar (' ') || line.startsWithChar ('\t'))
            return 400;
        const auto name = line.substring (0, colon).toLowerCase();
        for (auto c : name)
            if (! isToken (c))
                return 400;
        // Two values for one of these would leave open which one counts. For other names the last
        // value replaces the earlier.
        if (headers.containsKey (name) && (name == "host" || name == "origin" || name == "content-length"))
            return 400;
        // Only the first colon splits: "Host: localhost:8080" keeps "localhost:8080".
        headers.set (name, line.substring (colon + 1).trim());
    }
    if (! headers.containsKey ("host"))
        return 400;
    // The body is measured by content-length alone, so one framed in another way could not be
    // read.
    if (headers.containsKey ("transfer-encoding"))
        return 501;
    return 0;
}

// An empty Outcome means that the connection stopped, timed out, closed or failed midway.
// timeoutMs applies to each wait for data, not to the whole request.
HttpRequest::Outcome HttpRequest::read (int socketHandle, int stopHandle, int timeoutMs)
{
    juce::MemoryBlock received;
    char chunk[4096];
    std::size_t headEnd = 0;

    while (headEnd == 0)
    {
        const auto got = receiveSome (socketHandle, stopHandle, timeoutMs, chunk, sizeof (chunk));
        if (got == 0)
            return {};
        received.append (chunk, got);

        const auto* data = static_cast<const char*> (received.getData());
        // The search covers all bytes so far, as the four that end the head may be split between
        // chunks. For "GET / HTTP/1.1" and its blank line, i stops at 17, headEnd is 18 and
        // parseHead gets 14 bytes.
        for (std::size_t i = 3; i < received.getSize(); ++i)
            if (data[i - 3] == '\r' && data[i - 2] == '\n' && data[i - 1] == '\r' && data[i] == '\n')
            {
                headEnd = i + 1;
                break;
            }
        if (headEnd == 0 && received.getSize() > maxHeaderBytes)
            return { 431, false };
    }
    // Checked again, because the chunk that passes the limit may also bring the end of the head.
    if (headEnd > maxHeaderBytes)
        return { 431, false };

    if (const int status = parseHead (static_cast<const char*> (received.getData()), headEnd - 4); status != 0)
        return { status, false };

    std::size_t bodyLength = 0;
    if (headers.containsKey ("content-length"))
    {
        const auto text = header ("content-length");
        // Nine digits at most keep the number far from overflow; signs and inner blanks are
        // refused.
        if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789"))
            return { 400, false };
        bodyLength = (std::size_t) text.getLargeIntValue();
    }
    else if (method == "POST")
    {
        return { 411, false };
    }
    if (bodyLength > maxBodyBytes)
        return { 413, false };

    // The last chunk may already hold body bytes: with 4 of 10 there, the loop below fetches 6.
    // Bytes beyond the announced length are dropped.
    body.append (static_cast<const char*> (received.getData()) + headEnd,
                 juce::jmin (bodyLength, received.getSize() - headEnd));
    while (body.getSize() < bodyLength)
    {
        const auto wanted = juce::jmin (sizeof (chunk), bodyLength - body.getSize());
        const auto got = receiveSome (socketHandle, stopHandle, timeoutMs, chunk, wanted);
        if (got == 0)
            return {};
        body.append (chunk, got);
    }
    return { 0, true };
}
} // namespace morlex
