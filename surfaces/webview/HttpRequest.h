#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace morlex
{
/**
    One HTTP/1.1 request as the page server reads it from a loopback connection, within fixed
    limits: the request line and headers together, and the body. Anything the server does not
    need (chunked bodies, continuation lines, a second Host) is refused rather than guessed at.
*/
struct HttpRequest
{
    static constexpr std::size_t maxHeaderBytes = 8 * 1024;
    static constexpr std::size_t maxBodyBytes = 1024 * 1024;

    /** What reading gave: a request, or the status the refusal carries (0: the peer went). */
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
    /** Parses the request line and the headers (without the blank line that ends them).
        0 on success, else the status of the refusal. */
    int parseHead (const char* text, std::size_t length);

    /** Reads one request from the connection; stops when stopHandle becomes readable or
        nothing arrives for timeoutMs. */
    Outcome read (int socketHandle, int stopHandle, int timeoutMs);
};
} // namespace morlex
