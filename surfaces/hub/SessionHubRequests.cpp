/*
 * Takes one parsed request line of a client to its reply line. handleRequest checks the kind, the
 * token and the admission in that order, answers two hub tools itself and passes the rest to
 * forward. That makes a Job, queues it and waits on its event until the function posted to the
 * dispatcher has had it answered. instancesLock guards the token and the list of instances,
 * jobsLock the queue and the drainPosted flag.
 */
#include "agent/ToolSchema.h"
#include "platform/JsonKeys.h"
#include "platform/JsonText.h"
#include "surfaces/hub/SessionHubParts.h"

namespace morlex
{
namespace
{
/** Compares in time that depends only on the lengths, so that the answer's timing tells a
    caller nothing about how much of a guessed token was right. */
bool sameToken (const juce::String& given, const juce::String& expected)
{
    const auto* a = given.toRawUTF8();
    const auto* b = expected.toRawUTF8();
    const auto lengthA = given.getNumBytesAsUTF8();
    const auto lengthB = expected.getNumBytesAsUTF8();
    // Equal lengths keep the loop inside both buffers. An empty expected token matches nothing,
    // not even an empty given one.
    if (lengthA != lengthB || lengthB == 0)
        return false;
    unsigned char difference = 0;
    // A differing bit stays set to the end: 'a' against 'c' leaves 0x02, whatever follows.
    for (size_t i = 0; i < lengthB; ++i)
        difference |= (unsigned char) (a[i] ^ b[i]);
    return difference == 0;
}

juce::String errorTextOf (const juce::var& error)
{
    if (error.isString())
        return error.toString();
    // Reached when a failed result carries no error property, as the caller then passes a void
    // var.
    if (error.isVoid() || error.isUndefined())
        return "handler returned invalid error";
    if (error.isObject() || error.isArray())
        return toJsonText (error);
    return error.toString();
}
} // namespace

void SessionHub::Job::answer (const juce::var& result)
{
    // The exchange lets one caller through; a second must not touch the fields, which the woken
    // thread reads without a lock.
    if (answered.exchange (true))
        return;
    const auto& keys = JsonKeys::get();
    // A result that is no object, or has no ok, counts as failed.
    ok = (bool) result.getProperty (keys.ok, false);
    if (ok)
        resultJson = toJsonBytes (result.getProperty (keys.result, juce::var()));
    else
        errorText = errorTextOf (result.getProperty (keys.error, juce::var()));
    done.signal();
}

std::string SessionHub::handleRequest (const HubRequest& request, ClientSession& session)
{
    if (request.kind != HubRequest::Kind::request)
        return request.replyLine (false, "invalid JSON request");

    // The lock is held for the comparison alone: forward may wait as long as a tool takes.
    bool tokenRight = false;
    {
        const juce::ScopedLock lock (instancesLock);
        tokenRight = sameToken (request.token, token);
    }
    if (! tokenRight)
        return request.replyLine (false, "bad token");
    if (! admit (session))
        return request.replyLine (false, "too many connections");

    // These two need no job, so they are answered without a turn of the queue.
    if (request.tool == "hub.instances")
        return request.replyLine (true, instancesJson());
    if (request.tool == "hub.schema")
        return request.replyLine (true, ToolSchema::json());
    return forward (request, session);
}

std::string SessionHub::forward (const HubRequest& request, ClientSession& session)
{
    // Shared with the queue, so that the job stays valid there when this call gives up first.
    auto job = std::make_shared<Job>();
    job->tool = request.tool;
    job->instance = request.instance;
    job->args = request.args;

    if (session.threadShouldExit() || ! enqueue (job))
    {
        job->abandoned.store (true);
        return request.replyLine (false, "hub is shutting down");
    }

    const auto waitStarted = juce::Time::getMillisecondCounter();
    bool hungUp = false;
    for (;;)
    {
        // Waiting in slices of 100 ms lets the loop notice a hang-up, a stop or the time-out. The
        // answer is looked at first, so one that is there wins over all three.
        if (job->done.wait (100))
            return job->ok ? request.replyLine (job->resultJson) : request.replyLine (false, job->errorText);

        // A client that only ended its sending still waits for this answer; one whose
        // connection is gone does not.
        if (session.socket().isPeerGone())
        {
            hungUp = true;
            break;
        }
        // The unsigned difference holds when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (session.threadShouldExit()
            || juce::Time::getMillisecondCounter() - waitStarted > (juce::uint32) settings.toolTimeoutMs)
            break;
    }

    job->abandoned.store (true);
    if (session.threadShouldExit())
        return request.replyLine (false, "hub is shutting down");
    return request.replyLine (false, hungUp ? "client hung up" : "tool timed out");
}

bool SessionHub::enqueue (const std::shared_ptr<Job>& job)
{
    {
        const std::lock_guard<std::mutex> hold (jobsLock);
        queuedJobs.push_back (job);
        // A drain is already on its way and covers this job. Should its post fail, the thread that
        // posted it answers this job too.
        if (drainPosted)
            return true;
        drainPosted = true;
    }
    // Posted after jobsLock is released, so the dispatcher is never called under it.
    if (postDrain())
        return true;

    // The message loop takes nothing more: no job queued now would ever run, so each is answered.
    std::deque<std::shared_ptr<Job>> refused;
    {
        const std::lock_guard<std::mutex> hold (jobsLock);
        // Emptying the queue and clearing the flag under one lock lets the next enqueue try a post
        // of its own.
        refused.swap (queuedJobs);
        drainPosted = false;
    }
    // The caller's own job is left out: false makes forward write that reply itself.
    for (const auto& waiting : refused)
        if (waiting != job)
            waiting->answer (errorResult ("hub is shutting down"));
    return false;
}

bool SessionHub::postDrain()
{
    // The posted function may outlive the hub, so it holds a weak pointer and does nothing once
    // that has expired. A missing dispatcher counts as a failed post.
    std::weak_ptr<SessionHub*> hub = self;
    return dispatcher && dispatcher ([hub]
    {
        if (auto alive = hub.lock())
            (*alive)->runQueuedJobs();
    });
}

juce::var SessionHub::instancesJson() const
{
    juce::Array<juce::var> list;
    const juce::ScopedLock lock (instancesLock);
    for (const auto& id : order)
    {
        // An id without an entry is skipped, so the list may be shorter than order.
        const auto found = instances.find (id);
        if (found == instances.end())
            continue;
        const auto& entry = found->second;
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", entry.id);
        // The track's name stands in for an empty or default one: "Rack" on track "Drums" is
        // listed as "Drums", while "Lead" stays "Lead". The rack property keeps the name as it was
        // given.
        const bool unnamed = entry.name.isEmpty() || entry.name == "Rack";
        object->setProperty ("name", unnamed && entry.track.isNotEmpty() ? entry.track : entry.name);
        object->setProperty ("rack", entry.name);
        object->setProperty ("track", entry.track.isNotEmpty() ? juce::var (entry.track) : juce::var());
        object->setProperty ("sample_rate", juce::var());
        object->setProperty ("registered_at", timeText (entry.registeredAt));
        list.add (juce::var (object));
    }
    auto* result = new juce::DynamicObject();
    result->setProperty ("instances", list);
    return juce::var (result);
}
} // namespace morlex
