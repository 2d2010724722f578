#pragma once

#include "chat/ChatConfig.h"
#include "chat/ServiceResponse.h"

namespace morlex
{
/**
    The transport to the AI service of one configuration: each call POSTs the body as one-line
    JSON to the endpoint followed by the path, with the bearer token in the Authorization header
    and nowhere else. The time-out bounds the whole request (connection and reading), 2500 ms
    for a cancellation; a set cancel flag ends the request at once when wakeServiceRequests
    follows it, else at the next look, a few milliseconds later. The system's certificate authorities decide which services are trusted; redirects
    are never followed; a request to this computer never goes through a proxy. The returned
    callable holds its own copy of the configuration; any thread.
*/
ServiceTransport httpRequest (const ChatConfig& config, int timeoutMs);

/** Wakes every request running with this cancel flag, so that one whose flag was just set ends
    now rather than at its next look. Any thread. */
void wakeServiceRequests (const std::atomic<bool>& cancel);

/** The headers of every request, in order. */
juce::StringArray serviceRequestHeaders (const ChatConfig& config);

/** True when the URL's host is this computer: "localhost", 127.0.0.0/8 or ::1. */
bool isLoopbackUrl (const juce::String& url);
} // namespace morlex
