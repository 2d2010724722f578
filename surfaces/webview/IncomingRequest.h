#pragma once

#include "platform/Deadline.h"

#include <juce_core/juce_core.h>

#include <cstddef>

namespace morlex
{
/**
    One HTTP/1.1 request as the page server reads it from a loopback connection, within fixed
    limits: the request line and headers together, and the body. Anything the server does not
    need (chunked bodies, continuation lines, a second Host) is refused rather than guessed at.

    The head is taken first, from whatever the connection has delivered so far, so that the
    server can judge a request by its head before it reads (or allocates) a body.
*/
struct IncomingRequest
{
    static constexpr std::size_t maxHeaderBytes = 8 * 1024;
    static constexpr std::size_t maxBodyBytes = 1024 * 1024;

    /** What reading gave: a request, or the status the refusal carries (0: the peer went or
        the time ran out). */
    struct Outcome
    {
        int refusal = 0;
        bool complete = false;
    };

    juce::String method;
    juce::String target;
    juce::StringPairArray headers; // names in lower case
    juce::MemoryBlock body;

    /** The header's value, "" when absent. */
    juce::String header (const char* lowerCaseName) const { return headers[lowerCaseName]; }

    // any thread
    /** Where the head ends in the bytes received so far (just after its blank line); 0 while
        it is not all there. */
    static std::size_t headEnd (const char* data, std::size_t size) noexcept;

    /** Parses the request line and the headers (without the blank line that ends them).
        0 on success, else the status of the refusal. */
    int parseHead (const char* text, std::size_t length);

    /** After parseHead: the body's length as the head declares it, or the status of the
        refusal (an unreadable length, a POST without one, a body over the limit). */
    int declaredBodyLength (std::size_t& length) const;

    /** Completes the body of the declared length from the bytes that came after the head and
        then from the connection. Stops when stopHandle becomes readable or the deadline comes,
        however the bytes trickle in. */
    Outcome readBody (int socketHandle, int stopHandle, SteadyTime deadline, const char* already,
                      std::size_t alreadySize);
};
} // namespace morlex
