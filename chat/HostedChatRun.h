#pragma once

#include "chat/HostedChatEngine.h"
#include "chat/ServiceReply.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace morlex
{
/**
    One chat turn: one run at the AI service, carried out by work() on the turn's own thread.
    Shared by the engine, the turn thread and the turn's posted messages. Its waits are on its
    condition, so a cancel from the message thread ends them at once.
*/
class HostedChatEngine::Run final : public std::enable_shared_from_this<Run>
{
public:
    using Clock = std::chrono::steady_clock;

    Run (Transport transport, std::weak_ptr<Sink> sink, juce::String instanceId, juce::String userText,
         juce::String sessionId, juce::String trackName, Limits limits);

    // turn thread
    void work();

    // message thread or turn thread
    /** Sets cancelled under the mutex and wakes every waiter. A start request on its way goes
        on: the run it may bring is then cancelled at the service. */
    void cancel();
    /** Cancels and also ends a start request on its way, for the engine's end. */
    void close();
    bool isCancelled() const noexcept { return cancelled.load(); }

    std::atomic<bool> finished { false };

    /** The command's identity: its tool name, ":" and its arguments as canonical one-line JSON. */
    static juce::String commandKey (const juce::String& tool, const juce::var& args);

private:
    bool accept (const Response& response);
    void progress (const juce::var& reply);
    /** Sends with retries; abortFlag ends a request on its way, a cancel ends the waits. */
    Response request (const juce::String& path, const juce::var& body, std::atomic<bool>& abortFlag);
    bool command (const juce::var& commandValue);
    void dispatch (const juce::String& tool, const juce::var& args, std::shared_ptr<std::atomic<bool>> pending);
    void endRun (const juce::var& reply, bool isError);
    void sendCancellation();

    void post (const ChatEvent& event);
    void fail (const juce::String& text, ChatErrorKind kind);
    void postStatus (const juce::String& phase);
    void postText (const juce::String& text);

    /** Waits on the condition until the time or a cancel; false when cancelled. */
    bool waitUntil (Clock::time_point until);
    bool turnTimeIsUp() const { return Clock::now() >= turnDeadline; }
    juce::var instanceBody() const;
    juce::String runPath (const char* action) const;

    const Transport transport;
    const std::weak_ptr<Sink> sink;
    const juce::String instanceId, userText, sessionId, trackName, requestId;
    juce::String runId;
    ServiceReply::NoteCursor notes;
    juce::String lastPhase;
    std::atomic<bool> cancelled { false };
    std::atomic<bool> closing { false }; // the start request's abort flag
    const Limits limits;
    Clock::time_point turnDeadline = Clock::time_point::max();

    std::mutex mutex;
    std::condition_variable wake;
    bool resultReady = false;
    juce::var pendingResult;
    std::map<juce::String, std::pair<juce::String, juce::var>> commands;
};
} // namespace morlex
