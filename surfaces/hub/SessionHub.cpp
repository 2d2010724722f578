/*
 * Keeps the table of registered racks, ties the listener's life to it, and runs queued tool calls
 * against it. Registering a rack starts the listener if it is not running; start() binds a port,
 * publishes port and token, then launches run(), which accepts clients and reaps finished
 * sessions. A job taken by runQueuedJobs() goes to runJob(), which looks its rack up under
 * instancesLock but calls the handler under that rack's gate alone. Unregistering takes the same
 * gate, so it cannot return in the middle of a call from another thread.
 */
#include "surfaces/hub/SessionHub.h"

#include "platform/RandomBytes.h"
#include "surfaces/hub/SessionHubParts.h"

namespace morlex
{
namespace
{
// Gives two digits per byte, so 16 bytes make a 32-digit id and 32 bytes a 64-digit token. An
// empty result means the generator failed, and callers must check for it.
juce::String randomHex (int bytes)
{
    juce::HeapBlock<juce::uint8> buffer ((size_t) bytes);
    if (! fillRandomBytes (buffer.get(), bytes))
        return {};
    return juce::String::toHexString (buffer.get(), bytes, 0).toLowerCase();
}

bool postToMessageThread (std::function<void()> function)
{
    return juce::MessageManager::callAsync (std::move (function));
}
} // namespace

SessionHub& SessionHub::instance()
{
    static SessionHub hub { Settings() };
    return hub;
}

SessionHub::SessionHub (Settings hubSettings)
    : juce::Thread ("Morlex SessionHub"), settings (hubSettings), dispatcher (postToMessageThread),
      self (std::make_shared<SessionHub*> (this))
{
}

SessionHub::~SessionHub()
{
    // The port is checked too, because an endpoint can still be published when no thread runs.
    if (isThreadRunning() || port() != 0)
        stop();
    self.reset();
}

bool SessionHub::hostAllowsHub (const juce::PluginHostType& host, const juce::String& noHubValue)
{
    // Any non-empty value turns the hub off, even "0".
    if (noHubValue.isNotEmpty())
        return false;
    return ! (host.isAppleInfoHelper() || host.isAUVal() || host.isPluginval());
}

juce::var SessionHub::errorResult (const juce::String& text)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", false);
    object->setProperty ("error", text);
    return juce::var (object);
}

juce::String SessionHub::registerInstance (const juce::String& name, ToolHandler handler)
{
    // The id is what the AI service knows the rack by: drawn from the system's generator, not
    // from a clock or a counter that another rack could guess.
    auto id = randomHex (16);
    // An id must only be unique, so a random UUID can stand in here; start() accepts no such
    // substitute for the token.
    if (id.isEmpty())
        id = juce::Uuid().toString().toLowerCase();

    {
        // The lock is released before start(), which may call stop() and wait there for threads
        // that need this lock themselves.
        const juce::ScopedLock lock (instancesLock);
        Instance entry { id, name, std::move (handler), juce::Time::getCurrentTime(), {}, std::make_shared<InstanceGate>() };
        instances[id] = std::move (entry);
        order.add (id);
    }

    if (! isThreadRunning())
        start();
    return id;
}

void SessionHub::unregisterInstance (const juce::String& id)
{
    std::shared_ptr<InstanceGate> gate;
    bool empty = false;
    {
        const juce::ScopedLock lock (instancesLock);
        if (auto found = instances.find (id); found != instances.end())
        {
            // The shared pointer keeps the gate alive after the entry is erased, for this function
            // and for a runJob() that already holds a copy.
            gate = found->second.gate;
            instances.erase (found);
        }
        order.removeString (id);
        empty = instances.empty();
    }

    // Waits for a handler call that runs now; no later job finds the rack.
    if (gate != nullptr)
    {
        // The lock is re-entrant, so a handler that unregisters its own rack from within its call
        // does not deadlock.
        const juce::ScopedLock lock (gate->lock);
        gate->alive.store (false);
    }

    if (! empty)
        return;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        stop();
        return;
    }

    std::weak_ptr<SessionHub*> hub = self;
    if (dispatcher)
        dispatcher ([hub]
        {
            if (auto alive = hub.lock())
                (*alive)->stopIfEmpty();
        });
}

void SessionHub::stopIfEmpty()
{
    // Asked afresh, since a rack may have registered between the posting of this call and its run.
    bool empty = false;
    {
        const juce::ScopedLock lock (instancesLock);
        empty = instances.empty();
    }
    if (empty && (isThreadRunning() || port() != 0))
        stop();
}

void SessionHub::renameInstance (const juce::String& id, const juce::String& name)
{
    const juce::ScopedLock lock (instancesLock);
    if (auto found = instances.find (id); found != instances.end())
        found->second.name = name;
}

void SessionHub::setInstanceTrack (const juce::String& id, const juce::String& track)
{
    const juce::ScopedLock lock (instancesLock);
    if (auto found = instances.find (id); found != instances.end())
        found->second.track = track;
}

int SessionHub::port() const
{
    const juce::ScopedLock lock (instancesLock);
    return boundPort;
}

void SessionHub::start()
{
    const auto where = hubLocation();
    if (where.mode == Location::Mode::none)
    {
        juce::Logger::writeToLog ("[SessionHub] not started: " + where.error);
        return;
    }

    std::unique_ptr<LoopbackSocket> bound;
    // Both ends are included and the first port that binds wins: with the defaults, 41400 is tried
    // first and 41499 last.
    for (int candidate = settings.firstPort; candidate <= settings.lastPort && bound == nullptr; ++candidate)
        bound = LoopbackSocket::listenOn (candidate);
    if (bound == nullptr)
        return;

    const auto drawn = randomHex (32);
    if (drawn.isEmpty())
    {
        juce::Logger::writeToLog ("[SessionHub] not started: the system random generator failed");
        return;
    }

    {
        // Set before writeDiscoveryFile(), which reads the port and token from these members.
        const juce::ScopedLock lock (instancesLock);
        boundPort = bound->localPort();
        token = drawn;
        location = where;
    }
    // In place before startThread(), as run() uses the listener without a lock.
    listener = std::move (bound);

    if (! writeDiscoveryFile (where))
        juce::Logger::writeToLog ("[SessionHub] discovery file not written: " + where.path.getFullPathName());
    if (where.mode == Location::Mode::folder)
        pruneStaleFiles (where.path);

    if (! startThread())
        stop();
}

void SessionHub::stop()
{
    // The exit signal comes before closeSessions(): acceptClient() checks it under sessionsLock,
    // so no session can slip into the list once it has been emptied.
    signalThreadShouldExit();
    if (listener != nullptr)
        listener->shutDown();

    closeSessions();
    const bool ended = waitForThreadToExit (2000);
    // Must precede forgetEndpoint(): with the port at 0, removeDiscoveryFile() returns at once and
    // the file would stay behind.
    removeDiscoveryFile();
    forgetEndpoint();

    // The descriptor goes only once the listener's thread cannot touch it any more.
    if (ended)
        listener.reset();
}

void SessionHub::forgetEndpoint()
{
    const juce::ScopedLock lock (instancesLock);
    boundPort = 0;
    token = {};
}

void SessionHub::run()
{
    while (! threadShouldExit())
    {
        {
            // Declared outside the lock's block, so the sessions are destroyed, each waiting for
            // its thread, after sessionsLock is free again.
            std::vector<std::unique_ptr<ClientSession>> ended;
            {
                const juce::ScopedLock lock (sessionsLock);
                // Walks backwards so that erasing an entry does not shift those still to be
                // visited.
                for (auto i = (int) sessions.size(); --i >= 0;)
                    if (! sessions[(size_t) i]->isThreadRunning())
                    {
                        ended.push_back (std::move (sessions[(size_t) i]));
                        sessions.erase (sessions.begin() + i);
                    }
            }
        }

        // The 200 ms limit lets the loop reap ended sessions even when nobody connects.
        const auto readable = listener->waitUntilReadable (200);
        if (threadShouldExit())
            break;
        if (readable == LoopbackSocket::Wait::timedOut)
            continue;

        bool listenerFailed = readable == LoopbackSocket::Wait::failed;
        if (! listenerFailed)
        {
            if (auto client = listener->accept (listenerFailed))
            {
                acceptClient (std::move (client));
                continue;
            }
        }
        if (! listenerFailed)
        {
            // Nothing to take after all, or no descriptor free for now: the listener still serves.
            wait (20);
            continue;
        }

        // The listener failed: the racks stay registered and the next registration starts again.
        closeSessions();
        removeDiscoveryFile();
        forgetEndpoint();
        break;
    }
}

void SessionHub::runQueuedJobs()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // Only the jobs queued by now: the clients send their next request as soon as they are
    // answered, and a drain that waited for none to be left would keep the loop from the rest
    // of its work. Those that come later have a drain of their own posted.
    size_t budget = 0;
    {
        const std::lock_guard<std::mutex> hold (jobsLock);
        drainPosted = false;
        budget = queuedJobs.size();
    }

    for (; budget > 0; --budget)
    {
        std::shared_ptr<Job> job;
        bool postForTheRest = false;
        {
            const std::lock_guard<std::mutex> hold (jobsLock);
            // A nested drain may have taken jobs that this one counted.
            if (queuedJobs.empty())
                return;
            job = std::move (queuedJobs.front());
            queuedJobs.pop_front();
            // A job may run the message loop while it waits (a render): the jobs behind it are
            // then served from inside that loop by a drain of their own.
            postForTheRest = ! queuedJobs.empty() && ! drainPosted;
            drainPosted = drainPosted || postForTheRest;
        }
        if (postForTheRest && ! postDrain())
        {
            const std::lock_guard<std::mutex> hold (jobsLock);
            // No drain is coming after a failed post; a flag left true would keep later passes
            // from posting one.
            drainPosted = false;
        }
        runJob (job);
    }
}

void SessionHub::runJob (const std::shared_ptr<Job>& job)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (job->abandoned.load())
        return;

    ToolHandler handler;
    std::shared_ptr<InstanceGate> gate;
    {
        const juce::ScopedLock lock (instancesLock);
        // Without a named rack the earliest one still registered is used. With none left, order[0]
        // is an empty string, which matches no entry, and the job is answered "unknown instance".
        const auto target = job->instance.isNotEmpty() ? job->instance : order[0];
        if (auto found = instances.find (target); found != instances.end())
        {
            // Copied so that instancesLock is not held during the handler, which may run for
            // minutes.
            handler = found->second.handler;
            gate = found->second.gate;
        }
    }

    // Holds the job by shared pointer, so a handler may keep it and answer after returning.
    auto done = [job] (const juce::var& value) { job->answer (value); };

    if (gate == nullptr || ! handler)
    {
        done (errorResult ("unknown instance"));
        return;
    }

    const juce::ScopedLock lock (gate->lock);
    // The rack may have left between the lookup and the taking of its gate.
    if (! gate->alive.load())
    {
        done (errorResult ("unknown instance"));
        return;
    }

    auto stillWanted = [job, gate] { return ! job->abandoned.load() && gate->alive.load(); };
    try
    {
        handler (job->tool, job->args, done, stillWanted);
    }
    catch (const std::exception& e)
    {
        done (errorResult ("tool threw: " + juce::String::fromUTF8 (e.what())));
    }
    catch (...)
    {
        done (errorResult ("tool threw an unknown exception"));
    }
}
} // namespace morlex
