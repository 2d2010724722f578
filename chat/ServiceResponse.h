#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace morlex
{
/** What one request to the AI service gave: status 0 when no connection was made, the reply
    when it is a JSON object, and an error text that is empty on success. */
struct ServiceResponse
{
    int status = 0;
    juce::var json;
    juce::String error;
    /** Why a reply that came in whole is no JSON object, as its reader gives it; empty when the
        reply was read, broke off or never came. Asking again would bring the same bytes. */
    juce::String unreadable = {};
};

/** One POST of a JSON body to the AI service, abortable through the cancel flag. Blocks its
    caller for at most about its time-out; never throws for network trouble. */
using ServiceTransport = std::function<ServiceResponse (const juce::String& path, const juce::var& body,
                                                        std::atomic<bool>& cancel)>;

namespace ServiceLimits
{
    /** Request bodies and replies are capped at 512 KiB. */
    inline constexpr int maxBodyBytes = 0x80000;
    inline constexpr int maxReplyBytes = 0x80000;
    inline constexpr int readPieceBytes = 4096;
    inline constexpr int cancelTimeoutMs = 2500;
    // How often a request looks at its cancel flag.
    inline constexpr int cancelCheckMs = 25;
} // namespace ServiceLimits
} // namespace morlex
