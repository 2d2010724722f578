#pragma once

// The page server's inner parts, shared by its source files only.

#include "platform/LoopbackSocket.h"
#include "surfaces/webview/IncomingRequest.h"
#include "surfaces/webview/PageServer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morlex
{
namespace pageserver
{
/** Connections whose request has not come in yet, or that are let go after a refusal. Past
    this the oldest gives its place: a client that connects and says nothing never keeps a
    page's own connections out. */
constexpr int maxWaitingConnections = 32;
/** A request's head must be in within this of the connection being taken, however it trickles. */
constexpr int requestHeadMs = 2000;
/** A page's request body, once its head was accepted, must be in within this. */
constexpr int requestBodyMs = 5000;
/** Connections of one page served at once (a browser opens six to a host, plus the long poll),
    so that one window that misbehaves never takes another's place. */
constexpr int maxConnectionsPerPage = 16;
/** Connections served at once, every page together; each has a thread of its own. */
constexpr int maxServedConnections = 128;
constexpr int sendTimeoutMs = 5000;
constexpr int longPollMs = 20000;
/** How long a call's request waits for its native's answer to carry it back itself; an answer
    that takes longer goes by the long poll. */
constexpr int answerInlineMs = 250;
/** How long a closing connection's last bytes are read, so the answer is not cut off by a reset. */
constexpr int lingerMs = 1000;

/** Status line, security headers and body of one answer, as it goes on the wire. */
std::string answerBytes (int status, const juce::String& mimeType, const void* body, std::size_t size);

/** A plain-text answer of the status with its reason phrase or the given text. */
std::string refusalBytes (int status, const juce::String& text = {});

/** The answer envelope of a call that failed before any tool saw it. */
juce::var errorAnswer (const juce::String& message);
} // namespace pageserver

//==============================================================================
/** One registered page: its token, its options, the calls it waits for, the requests that wait
    to carry their answers, the answers not yet fetched, the polls waiting for them and how many
    connections it uses. Shared by its
    registration and every connection that serves it. Any thread. */
class PageServer::Page final
{
public:
    Page (juce::String pageToken, PageOptions pageOptions);

    const juce::String token;
    const PageOptions options;

    /** A new call's id; empty once the page is revoked. */
    std::optional<std::int64_t> beginCall (const juce::var& resultId);

    /** Answers a call once; later answers of the same call are dropped. An answer to a call
        whose request waits for it goes to that request, any other to the long poll. */
    void complete (std::int64_t id, const juce::var& result);

    /** The call's request waits for its answer: the descriptor is signalled when it comes. */
    void awaitAnswer (std::int64_t id, int eventHandle);

    /** Ends the request's wait: the answer if it came (it is then the request's to carry),
        otherwise nothing, and a later answer goes to the long poll. */
    std::optional<juce::String> endWait (std::int64_t id);

    /** Takes every answer not yet fetched, oldest first, as JSON texts. */
    juce::StringArray takeEvents();

    /** Puts answers taken for a poll whose client went back ahead of the others, for the next poll. */
    void putBack (const juce::StringArray& taken);

    /** Refuses every later call and answers the waiting ones with the closed-window error. */
    void revoke();
    bool isRevoked();

    /** A waiting poll's event descriptor, signalled on every new answer and on revoke. */
    void addWaiter (int eventHandle);
    void removeWaiter (int eventHandle);

    /** Counts one more connection of this page; false when it already has its share. */
    bool admitConnection();
    void releaseConnection();

private:
    void wakeWaiters();
    void deliver (std::int64_t id, juce::String event);

    struct Awaited
    {
        int eventHandle = -1;
        std::optional<juce::String> answer;
    };

    std::mutex lock;
    bool revoked = false;
    std::int64_t nextCall = 0;
    std::map<std::int64_t, juce::var> pending;
    juce::StringArray events;
    std::map<std::int64_t, Awaited> awaited;
    std::vector<int> waiters;
    int connections = 0;
};

//==============================================================================
/**
    The listening socket, the pages and the threads of one running server: the reception
    thread, which takes every connection and reads its request's head, and one thread per
    connection it hands on to serve a registered page.

    Shared by the Listener that the registrations hold and by every thread of the server, so
    whichever lets go last frees it: nothing a thread touches goes while it runs. While any of
    it lives it holds the module it lives in, so a host that unloads the plug-in does not
    unload code a thread still runs.
*/
class PageServer::Core final : public std::enable_shared_from_this<Core>
{
public:
    // message thread
    static std::shared_ptr<Core> start (juce::String& error);
    ~Core();

    // any thread
    int port() const noexcept { return listenPort; }
    void add (std::shared_ptr<Page> page);
    void remove (const Page* page);

    /** Ends the server without waiting for anything: the port is closed to new connections,
        the reception ends, and every connection ends on its own once it has sent what it was
        sending (within its send limit), without reading or waiting any more. */
    void stop();

    /** Threads of every server of the process still running. */
    static int runningThreads() noexcept;

private:
    struct Waiting;

    Core() = default;
    juce::String open();

    // reception thread
    void receive();
    void acceptWaiting (std::vector<Waiting>& waiting);
    void readWaiting (Waiting& waiting);
    void judge (Waiting& waiting, std::size_t headLength);
    void letGo (Waiting& waiting, int status);
    bool handOn (Waiting& waiting, IncomingRequest request, std::shared_ptr<Page> page, std::size_t headLength);
    std::shared_ptr<Page> find (const juce::String& token);

    // a connection's thread
    void serve (LoopbackSocket& socket, IncomingRequest& request, const std::shared_ptr<Page>& page,
                const std::string& bodyStart);
    void handle (LoopbackSocket& socket, const IncomingRequest& request, const std::shared_ptr<Page>& page);
    void invoke (LoopbackSocket& socket, const std::shared_ptr<Page>& page, const IncomingRequest& request);
    std::optional<juce::String> awaitAnswer (LoopbackSocket& socket, Page& page, std::int64_t id, int wake);
    void events (LoopbackSocket& socket, Page& page);
    bool send (LoopbackSocket& socket, const std::string& bytes);
    void finish (LoopbackSocket& socket);

    std::unique_ptr<LoopbackSocket> listening;
    int listenPort = 0;
    int stopHandle = -1;
    void* module = nullptr;
    std::atomic<bool> stopping { false };
    std::atomic<int> served { 0 };

    std::mutex pagesLock;
    std::vector<std::shared_ptr<Page>> pages;
};

//==============================================================================
/** The running server as the registrations hold it: when the last registration goes, the
    server stops, and the next page starts a new one. Message thread. */
class PageServer::Listener final
{
public:
    explicit Listener (std::shared_ptr<Core> running) : core (std::move (running)) {}
    ~Listener() { core->stop(); }

    const std::shared_ptr<Core> core;

    JUCE_DECLARE_NON_COPYABLE (Listener)
};
} // namespace morlex
