#pragma once

#include "chat/ChatConfig.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morlex::test
{
/**
    A stand-in for the AI service on 127.0.0.1: plain HTTP/1.1, one request per connection,
    each answered by the script. It records every request it received. Stops itself when
    destroyed.
*/
class ScriptedService final
{
public:
    struct Request
    {
        juce::String path;
        juce::StringPairArray headers; // names lower-cased
        juce::String bodyText;
        juce::var body;
    };

    struct Answer
    {
        int status = 200;
        juce::String body;       // sent as it is
        int delayMs = 0;         // before the answer is written
        bool hang = false;       // never answer; the connection stays open until the client goes
        bool closeAtOnce = false; // close without a word
        juce::String headers = {}; // more header lines, each ended by CR LF
        std::string bytes = {};    // sent in place of body when not empty, for bytes no text holds (zero bytes)
        bool breakOff = false;     // close after the head and half the body
    };

    using Script = std::function<Answer (const Request&)>;

    explicit ScriptedService (Script script);
    ~ScriptedService();

    int port() const noexcept { return boundPort; }
    juce::String endpoint() const { return "http://127.0.0.1:" + juce::String (boundPort); }

    std::vector<Request> requests() const;
    int countOf (const juce::String& pathEnd) const;
    /** Waits up to timeoutMs for a request whose path ends with pathEnd. */
    bool waitFor (const juce::String& pathEnd, int timeoutMs, int count = 1) const;

    static Answer json (const juce::var& value, int status = 200);

private:
    void serve();
    void handle (int client);

    Script script;
    int listener = -1;
    int boundPort = 0;
    std::atomic<bool> stopping { false };
    std::thread thread;
    std::vector<std::thread> clients;
    mutable std::mutex mutex;
    std::vector<Request> received;
};

/** A usable hosted chat configuration that reaches the service over plain loopback HTTP. */
inline ChatConfig hostedConfigFor (const ScriptedService& service, const juce::String& token)
{
    ChatConfig config;
    config.engine = "hosted";
    config.endpoint = service.endpoint();
    config.accessToken = token;
    config.allowLocalHttp = true;
    return config;
}
} // namespace morlex::test
