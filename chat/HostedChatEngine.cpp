/*
 * Starts a thread for each chat turn and manages its end. send() cancels the turn before it, then
 * gives the new run its own copies of the transport, handler and limits. cancel() only detaches
 * and signals a turn; its thread stays in the turns list until a later send() finds it finished or
 * the destructor joins it. All members are meant for the message thread, and only the sink and the
 * run are shared with other threads.
 */
#include "chat/HostedChatEngine.h"

#include "chat/HostedChatRun.h"
#include "chat/ServiceTransport.h"

namespace morlex
{
namespace
{
    constexpr int requestTimeoutMs = 15000;
}

HostedChatEngine::HostedChatEngine (ChatConfig configToUse, juce::String id, SyncTools syncTools,
                                    Transport transportToUse, int answerLimitMs)
    : config (std::move (configToUse)), instanceId (std::move (id)), transport (std::move (transportToUse))
{
    // Only a transport made here is rebuilt by reconfigure(); one passed in stays in use.
    if (! transport)
    {
        transport = httpRequest (config, requestTimeoutMs);
        ownsTransport = true;
    }
    // The reply is given before the handler returns, so there is no point at which to ask whether
    // it is still wanted.
    if (syncTools)
        toolHandler = [syncTools] (const juce::String& tool, const juce::var& args, Reply reply, StillWanted)
        {
            reply (syncTools (tool, args));
        };
    turnLimits.rackAnswerMs = juce::jmax (1, answerLimitMs);
}

HostedChatEngine::~HostedChatEngine()
{
    cancel();
    // Every run is told to close before any thread is joined, so the turns wind down together and
    // not one after another.
    for (auto& turn : turns)
        turn.first->close();
    for (auto& turn : turns)
        if (turn.second.joinable())
            turn.second.join();
}

void HostedChatEngine::setToolHandler (ToolHandler handler)
{
    JUCE_ASSERT_MESSAGE_THREAD
    toolHandler = std::move (handler);
}

void HostedChatEngine::setTrackNameProvider (TrackNameProvider provider)
{
    trackName = std::move (provider);
}

void HostedChatEngine::setLimits (const Limits& newLimits)
{
    turnLimits = newLimits;
    turnLimits.rackAnswerMs = juce::jmax (1, turnLimits.rackAnswerMs);
}

void HostedChatEngine::reapFinishedTurns()
{
    for (auto it = turns.begin(); it != turns.end();)
    {
        // Joins only threads that have set finished as their last step, so a cancelled turn still
        // in a request does not hold up the next send().
        if (it->first->finished.load())
        {
            if (it->second.joinable())
                it->second.join();
            it = turns.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

void HostedChatEngine::send (const juce::String& text, const juce::String& sessionId, EventCallback onEvent)
{
    JUCE_ASSERT_MESSAGE_THREAD
    cancel();
    reapFinishedTurns();

    auto sink = std::make_shared<Sink>();
    sink->onEvent = std::move (onEvent);
    sink->toolHandler = toolHandler;
    currentSink = sink;

    auto run = std::make_shared<Run> (transport, sink, instanceId, text, sessionId,
                                      trackName ? trackName() : juce::String(), turnLimits);
    currentRun = run;
    // The thread holds the run and not the engine, so it touches no engine member while it works.
    turns.emplace_back (run, std::thread ([run]
    {
        juce::Thread::setCurrentThreadName ("Halvardin chat turn");
        run->work();
        run->finished = true;
    }));
}

// Empties the sink before signalling the run, and does not wait for the thread. A second call
// finds nothing left to do.
void HostedChatEngine::cancel()
{
    if (currentSink != nullptr)
    {
        const juce::ScopedLock lock (currentSink->lock);
        currentSink->active = false;
        currentSink->onEvent = nullptr;
        currentSink->toolHandler = nullptr;
    }
    if (currentRun != nullptr)
        currentRun->cancel();
    currentSink.reset();
    currentRun.reset();
}

// A false result leaves the engine as it was. After a true one, later turns use the new settings,
// while a running turn keeps the transport it started with.
bool HostedChatEngine::reconfigure (const ChatConfig& newConfig)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (newConfig.lastError.isNotEmpty() || newConfig.accessToken.isEmpty() || newConfig.endpoint != config.endpoint)
        return false;
    config = newConfig;
    if (ownsTransport)
        transport = httpRequest (config, requestTimeoutMs);
    return true;
}
} // namespace morlex
