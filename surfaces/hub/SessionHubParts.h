#pragma once

// The hub's inner records, shared by its source files only.

#include "surfaces/hub/SessionHub.h"

#include <cstddef>
#include <string>

namespace morlex
{
/** Lets a rack leave while its handler may be running on the message thread: the handler is
    called only under the lock and only while alive, and leaving clears alive under it. */
struct SessionHub::InstanceGate
{
    juce::CriticalSection lock;
    std::atomic<bool> alive { true };
};

struct SessionHub::Instance
{
    juce::String id;
    juce::String name;
    ToolHandler handler;
    juce::Time registeredAt;
    juce::String track;
    std::shared_ptr<InstanceGate> gate;
};

/** One forwarded tool call, shared by the client's thread and the function on the message thread. */
struct SessionHub::Job
{
    juce::String tool;
    juce::String instance;
    juce::var args;
    /** Written once, by the first answer, before done is signalled: whether the tool said ok,
        and then its result as JSON text, else the error's text. */
    bool ok = false;
    std::string resultJson;
    juce::String errorText;
    juce::WaitableEvent done { true };
    std::atomic<bool> abandoned { false };
    std::atomic<bool> answered { false };

    /** Keeps the first tool result and wakes the client's thread; later ones are dropped. The
        result is written out here, on the thread that answers (the message thread), so that
        its objects are freed by the thread that made them: freed on the client's thread, each
        would wait for the allocator's lock of the message thread's memory. Any thread. */
    void answer (const juce::var& result);
};

/** One client connection and its thread. */
class SessionHub::ClientSession final : public juce::Thread
{
public:
    ClientSession (SessionHub& owner, std::unique_ptr<LoopbackSocket> connection);
    ~ClientSession() override;

    /** Asks the thread to end and wakes it. Any thread. */
    void end();

    LoopbackSocket& socket() noexcept { return *connection; }
    bool isAuthenticated() const noexcept { return authenticated.load(); }
    void markAuthenticated() noexcept { authenticated.store (true); }
    /** The millisecond counter when the connection was taken. */
    juce::uint32 startedAt() const noexcept { return started; }

private:
    void run() override;
    void serve();
    /** Answers one request line; false when the session ends. */
    bool answerLine (const HubRequest& request);
    /** Tells a client whose first line passed the limit so, then lets the connection end. */
    void refuseLongFirstLine (std::size_t limit);

    SessionHub& hub;
    const std::unique_ptr<LoopbackSocket> connection;
    std::atomic<bool> authenticated { false };
    const juce::uint32 started;
};
} // namespace morlex
