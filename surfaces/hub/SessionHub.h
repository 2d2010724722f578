#pragma once

#include "platform/LoopbackSocket.h"
#include "surfaces/hub/HubRequest.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morlex
{
/**
    The process's local hub: a TCP server on 127.0.0.1 through which programs on this
    computer list the racks of the process and call their tools, and which gives each rack
    the id its chat uses. It starts with the first registered rack and stops, removing its
    discovery file, when the last one leaves.

    Clients find the port and a random token in the discovery file and send one JSON request
    per line; each gets one reply line. Tool calls are handed to the message thread, where the
    rack's handler runs them; the hub never runs a tool on another thread.

    Threads: the listener ("Morlex SessionHub"), one thread per connection ("Morlex hub
    client"), and the message thread for registration, jobs and stopping.
*/
class SessionHub final : private juce::Thread
{
public:
    using ToolHandler = std::function<void (const juce::String& tool, const juce::var& args,
                                            std::function<void (const juce::var&)> done,
                                            std::function<bool()> stillWanted)>;

    /** Hands a function to the message thread; false once it can take none. */
    using Dispatcher = std::function<bool (std::function<void()>)>;

    struct Settings
    {
        int firstPort = 41400;
        int lastPort = 41499;
        /** Clients that have logged in, at once. */
        int maxClients = 8;
        /** Connections that have not logged in yet, at once. When they are all taken, a newer
            one pushes out the oldest only once half of its login time is gone; before that
            the newer one is turned away, so that no one can push out a client before it had
            the time to log in. */
        int maxWaitingClients = 8;
        /** Time from connecting to a first request with the right token. */
        int loginMs = 5000;
        int toolTimeoutMs = 600000;
        int sendTimeoutMs = 10000;
        /** The longest request line, without its line feed. */
        std::size_t maxLineBytes = 1048576;
        /** The longest line before the connection has logged in: a login request is short. */
        std::size_t maxLoginLineBytes = 8192;
    };

    /** Where the discovery file goes: an explicit file, a folder of per-process files, or nowhere. */
    struct Location
    {
        enum class Mode
        {
            file,
            folder,
            none
        };

        Mode mode = Mode::none;
        juce::File path;
        juce::String error;
    };

    /** The process-wide hub. */
    static SessionHub& instance();

    /** A hub of its own, for a program that needs one beside the process's. */
    explicit SessionHub (Settings settings);
    ~SessionHub() override;

    /** False when noHubValue (MORLEX_NO_HUB) is not empty, or the host only inspects plug-ins:
        the Apple InfoHelper, auval or pluginval. */
    static bool hostAllowsHub (const juce::PluginHostType& host, const juce::String& noHubValue);

    /** The discovery file's place as MORLEX_HUB_FILE, MORLEX_HUB_DIR and the data folder give it. */
    static Location hubLocation();

    // message thread
    /** Stores the rack and starts the hub when it is not running; the rack's id, 32
        lower-case hexadecimal digits. */
    juce::String registerInstance (const juce::String& name, ToolHandler handler);

    // any thread
    /** Forgets the rack; returns once no call of its handler runs, and none starts afterwards.
        The last rack stops the hub (at once on the message thread, else soon on it). */
    void unregisterInstance (const juce::String& id);
    void renameInstance (const juce::String& id, const juce::String& name);
    void setInstanceTrack (const juce::String& id, const juce::String& track);

    /** The bound port, 0 when not listening. */
    int port() const;
    bool isRunning() const { return isThreadRunning(); }

    /** A failed tool result: {"ok": false, "error": text}. */
    static juce::var errorResult (const juce::String& text);

    /** Local time with milliseconds and the UTC offset, as the discovery file writes times. */
    static juce::String timeText (juce::Time time);

private:
    class ClientSession;
    struct Job;
    struct Instance;
    struct InstanceGate;

    void run() override;

    // message thread
    void start();
    void stop();
    void stopIfEmpty();
    void runQueuedJobs();
    void runJob (const std::shared_ptr<Job>& job);

    // the listener's and the sessions' threads
    void closeSessions();
    void acceptClient (std::unique_ptr<LoopbackSocket> socket);
    bool admit (ClientSession& session);
    /** The reply line, without its line feed. */
    std::string handleRequest (const HubRequest& request, ClientSession& session);
    std::string forward (const HubRequest& request, ClientSession& session);
    bool enqueue (const std::shared_ptr<Job>& job);
    bool postDrain();
    juce::var instancesJson() const;
    bool sendAll (LoopbackSocket& socket, const std::string& bytes, const juce::Thread* session) const;
    void forgetEndpoint();

    // discovery file, under the rules of its location
    bool writeDiscoveryFile (const Location& location);
    void removeDiscoveryFile();
    static void pruneStaleFiles (const juce::File& folder);

    const Settings settings;
    const Dispatcher dispatcher;
    std::map<juce::String, Instance> instances;
    juce::StringArray order;
    juce::CriticalSection instancesLock;
    std::vector<std::unique_ptr<ClientSession>> sessions;
    juce::CriticalSection sessionsLock;
    std::unique_ptr<LoopbackSocket> listener;
    int boundPort = 0;
    juce::String token;
    Location location;

    /** Jobs waiting for the message thread. One posted drain serves every job queued by the
        time it runs, so a burst of clients costs the message queue one message, not one each;
        drainPosted is true while a drain is posted and has not started. */
    std::mutex jobsLock;
    std::deque<std::shared_ptr<Job>> queuedJobs;
    bool drainPosted = false;

    /** Whether a connection whose other end could not be told has been logged: once is enough. */
    std::atomic<bool> unknownPeerLogged { false };

    /** Posted functions hold it weakly, so that none reaches a hub that has gone. */
    std::shared_ptr<SessionHub*> self;

    JUCE_DECLARE_NON_COPYABLE (SessionHub)
};
} // namespace morlex
