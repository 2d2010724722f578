#pragma once

#include "chat/ChatEngine.h"
#include "chat/ServiceResponse.h"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace morlex
{
/**
    The client of the remote AI service: each chat turn is one run at the service, carried out
    on a thread of its own that starts the run, polls it, carries out the service's tool
    commands through the rack's tool handler and turns the outcome into chat events. Events and
    tool commands reach the message thread only through posted messages; once cancel has
    returned, nothing more of that turn is delivered. Owned by the rack's ChatSession; every
    member function runs on the message thread.
*/
class HostedChatEngine final : public ChatEngine
{
public:
    using Response = ServiceResponse;
    using Transport = ServiceTransport;
    using Reply = std::function<void (const juce::var& result)>;
    using StillWanted = std::function<bool()>;
    using ToolHandler = std::function<void (const juce::String& tool, const juce::var& args, Reply reply,
                                            StillWanted stillWanted)>;
    /** A tool function that answers at once, for engines built without a rack. */
    using SyncTools = std::function<juce::var (const juce::String& tool, const juce::var& args)>;
    using TrackNameProvider = std::function<juce::String()>;

    /** The time limits of a turn, in milliseconds. */
    struct Limits
    {
        int rackAnswerMs = 120000;  // for the rack to start a tool command
        int retryBudgetMs = 20000;  // for retrying one request
        int keepAliveMs = 30000;    // between keep-alive polls while a command runs
        int rackFinishMs = 120000;  // beyond the answer limit, for the command to finish
        int turnMs = 570000;        // for the whole turn
        int pollMs = 100;           // between polls of a running run
    };

    /** Without a transport the engine makes its own over HTTPS; answerLimitMs is raised to 1. */
    HostedChatEngine (ChatConfig config, juce::String instanceId, SyncTools syncTools, Transport transport,
                      int answerLimitMs);
    /** Cancels the turn, then returns only after every turn thread has ended. */
    ~HostedChatEngine() override;

    // message thread
    void send (const juce::String& text, const juce::String& sessionId, EventCallback onEvent) override;
    void cancel() override;
    bool isHosted() const override { return true; }
    bool reconfigure (const ChatConfig& config) override;

    /** Turns started afterwards use this handler. */
    void setToolHandler (ToolHandler handler);
    /** The host track's name, asked for when a turn starts. */
    void setTrackNameProvider (TrackNameProvider provider);
    /** Turns started afterwards use these limits (tests shorten them). */
    void setLimits (const Limits& newLimits);

    const Limits& limits() const noexcept { return turnLimits; }
    const ChatConfig& configuration() const noexcept { return config; }

    /** Shared between the engine and the posted messages of one turn; cancel empties it. */
    struct Sink
    {
        juce::CriticalSection lock;
        bool active = true;
        EventCallback onEvent;
        ToolHandler toolHandler;
    };

    class Run;

private:
    void reapFinishedTurns();

    ChatConfig config;
    const juce::String instanceId;
    ToolHandler toolHandler;
    Transport transport;
    TrackNameProvider trackName;
    std::shared_ptr<Sink> currentSink;
    std::shared_ptr<Run> currentRun;
    Limits turnLimits;
    bool ownsTransport = false;
    std::vector<std::pair<std::shared_ptr<Run>, std::thread>> turns;

    JUCE_DECLARE_NON_COPYABLE (HostedChatEngine)
};
} // namespace morlex
