/*
 * Turns raw connection bytes into a request in stages the caller drives: headEnd finds where the
 * head stops, parseHead fills method, target and headers, and declaredBodyLength reads the body's
 * size from those fields, so it relies on parseHead having succeeded. readBody then combines the
 * bytes already received with further reads through receiveSome, which gives up on a stop signal
 * or at the deadline. Refusals travel back as HTTP status numbers, with 0 meaning none.
 */
#include "surfaces/webview/IncomingRequest.h"

#include "platform/Utf8Text.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace morlex
{
namespace
{
bool isToken (juce::juce_wchar c)
{
    return juce::CharacterFunctions::isLetterOrDigit (c) || juce::String ("!#$%&'*+-.^_`|~").containsChar (c);
}

/** Reads what the connection has, up to size bytes; 0 on stop, the deadline, close or error. */
std::size_t receiveSome (int socketHandle, int stopHandle, SteadyTime deadline, char* into, std::size_t size)
{
    pollfd fds[2] = { { socketHandle, POLLIN, 0 }, { stopHandle, POLLIN, 0 } };
    for (;;)
    {
        // Recomputed on each pass, so interrupted or empty wake-ups use up the same deadline
        // instead of restarting it.
        const int left = millisecondsUntil (deadline);
        if (left == 0)
            return 0;
        const int ready = ::poll (fds, stopHandle >= 0 ? 2 : 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        // The stop handle wins even when data is ready at the same moment.
        if (ready <= 0 || (stopHandle >= 0 && (fds[1].revents & POLLIN) != 0))
            return 0;
        // Readiness can prove false; without MSG_DONTWAIT the call could then block past both the
        // deadline and the stop handle. EAGAIN leads back to poll.
        const auto got = ::recv (socketHandle, into, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return got > 0 ? (std::size_t) got : 0;
    }
}
} // namespace

int IncomingRequest::parseHead (const char* text, std::size_t length)
{
    juce::StringArray lines;
    // The bytes come from any local program: the framework's UTF-8 reader would copy a negative
    // length for some broken sequences, the checked one turns them into U+FFFD.
    lines.addTokens (utf8Text (text, length), "\n", {});
    for (auto& line : lines)
        if (line.endsWithChar ('\r'))
            line = line.dropLastCharacters (1);
    // Empty text yields no tokens at all, and lines[0] is needed next.
    if (lines.isEmpty())
        return 400;

    const auto& requestLine = lines[0];
    const auto parts = juce::StringArray::fromTokens (requestLine, " ", {});
    // Splitting keeps empty tokens, so a doubled blank also makes more than three parts: "GET /a b
    // HTTP/1.1" gives four and is refused.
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
        const int colon = line.indexOfChar (':');
        // Folded continuation lines and names with blanks are refused: they hide one header inside another.
        if (colon <= 0 || line.startsWithChar (' ') || line.startsWithChar ('\t'))
            return 400;
        const auto name = line.substring (0, colon).toLowerCase();
        for (auto c : name)
            if (! isToken (c))
                return 400;
        // For these three a repeat would leave it open which value counts. Another repeated header
        // replaces the earlier value.
        if (headers.containsKey (name) && (name == "host" || name == "origin" || name == "content-length"))
            return 400;
        headers.set (name, line.substring (colon + 1).trim());
    }
    if (! headers.containsKey ("host"))
        return 400;
    // Body size is taken from content-length alone, so a body framed in another way could not be
    // delimited.
    if (headers.containsKey ("transfer-encoding"))
        return 501;
    return 0;
}

std::size_t IncomingRequest::headEnd (const char* data, std::size_t size) noexcept
{
    // Starts at 3 so that i - 3 cannot wrap; fewer than four bytes give 0. "GET / HTTP/1.1" plus
    // two CRLF pairs is 18 bytes and returns 18; the caller takes 4 off before parseHead.
    for (std::size_t i = 3; i < size; ++i)
        if (data[i - 3] == '\r' && data[i - 2] == '\n' && data[i - 1] == '\r' && data[i] == '\n')
            return i + 1;
    return 0;
}

int IncomingRequest::declaredBodyLength (std::size_t& length) const
{
    length = 0;
    if (headers.containsKey ("content-length"))
    {
        const auto text = header ("content-length");
        // Digits only rules out signs and blanks, and nine of them reach at most 999999999, so the
        // conversion below cannot overflow.
        if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789"))
            return 400;
        length = (std::size_t) text.getLargeIntValue();
    }
    else if (method == "POST")
    {
        return 411;
    }
    // 1048576 bytes still pass; 1048577 is refused, with length put back to 0.
    if (length > maxBodyBytes)
    {
        length = 0;
        return 413;
    }
    return 0;
}

IncomingRequest::Outcome IncomingRequest::readBody (int socketHandle, int stopHandle, SteadyTime deadline,
                                            const char* already, std::size_t alreadySize)
{
    std::size_t bodyLength = 0;
    if (const int refusal = declaredBodyLength (bodyLength); refusal != 0)
        return { refusal, false };

    body.reset();
    // Bytes past the declared length are dropped: with 10 declared and 25 at hand, 10 are copied
    // and the loop does not run.
    body.append (already, juce::jmin (bodyLength, alreadySize));
    char chunk[4096];
    while (body.getSize() < bodyLength)
    {
        // Never asks for more than is missing: 5000 declared with 1000 at hand asks for 4000.
        const auto wanted = juce::jmin (sizeof (chunk), bodyLength - body.getSize());
        const auto got = receiveSome (socketHandle, stopHandle, deadline, chunk, wanted);
        // Refusal 0 with complete false: there is nobody to answer, and body may hold a partial
        // read.
        if (got == 0)
            return {};
        body.append (chunk, got);
    }
    return { 0, true };
}
} // namespace morlex
