#pragma once

#include "chat/ChatConfig.h"
#include "chat/ServiceResponse.h"

namespace morlex
{
/**
    The transport to the AI service of one configuration: each call POSTs the body as one-line
    JSON to the endpoint followed by the path, with the bearer token in the Authorization header
    and nowhere else. A watchdog bounds the whole request (connection and reading) by the
    time-out, 2500 ms for a cancellation, and aborts it at once when the cancel flag is set.
    The returned callable holds its own copy of the configuration; any thread.
*/
ServiceTransport httpRequest (const ChatConfig& config, int timeoutMs);

/** The headers of every request, each line ended by CR LF. */
juce::String serviceRequestHeaders (const ChatConfig& config);

/** Reads a reply text: the nesting check, then the JSON parser; void unless it is an object. */
juce::var parseServiceReply (const juce::String& text);
} // namespace morlex
