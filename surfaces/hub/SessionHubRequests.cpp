#include "agent/ToolSchema.h"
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
    if (lengthA != lengthB || lengthB == 0)
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < lengthB; ++i)
        difference |= (unsigned char) (a[i] ^ b[i]);
    return difference == 0;
}

juce::String errorTextOf (const juce::var& error)
{
    if (error.isString())
        return error.toString();
    if (error.isVoid() || error.isUndefined())
        return "handler returned invalid error";
    if (error.isObject() || error.isArray())
        return toJsonText (error);
    return error.toString();
}
} // namespace

juce::var SessionHub::reply (const juce::var& request, bool ok, const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", request.isObject() && request.hasProperty ("id") ? request["id"] : juce::var (0));
    object->setProperty ("ok", ok);
    object->setProperty (ok ? "result" : "error", value);
    return juce::var (object);
}

juce::var SessionHub::handleRequest (const juce::var& request, ClientSession& session)
{
    if (! request.isObject() || request.isArray())
        return reply (request, false, "invalid JSON request");

    bool tokenRight = false;
    {
        const juce::ScopedLock lock (instancesLock);
        tokenRight = sameToken (request.getProperty ("token", juce::var()).toString(), token);
    }
    if (! tokenRight)
        return reply (request, false, "bad token");
    if (! admit (session))
        return reply (request, false, "too many connections");

    const auto tool = request.getProperty ("tool", juce::var()).toString();
    if (tool == "hub.instances")
        return reply (request, true, instancesJson());
    if (tool == "hub.schema")
        return reply (request, true, ToolSchema::json());
    return forward (request, session);
}

juce::var SessionHub::forward (const juce::var& request, ClientSession& session)
{
    auto job = std::make_shared<Job>();
    job->tool = request.getProperty ("tool", juce::var()).toString();
    job->instance = request.getProperty ("instance", juce::var()).toString();
    job->args = request.getProperty ("args", juce::var());

    Dispatcher post;
    {
        const juce::ScopedLock lock (instancesLock);
        post = dispatcher;
    }
    std::weak_ptr<SessionHub*> hub = self;
    const bool posted = post && post ([hub, job]
    {
        if (auto alive = hub.lock())
            (*alive)->runJob (job);
    });

    if (! posted || session.threadShouldExit())
    {
        job->abandoned.store (true);
        return reply (request, false, "hub is shutting down");
    }

    const auto waitStarted = juce::Time::getMillisecondCounter();
    bool hungUp = false;
    for (;;)
    {
        if (job->done.wait (100))
        {
            const auto& result = job->response;
            if ((bool) result.getProperty ("ok", false))
                return reply (request, true, result.getProperty ("result", juce::var()));
            return reply (request, false, errorTextOf (result.getProperty ("error", juce::var())));
        }

        // A client that only ended its sending still waits for this answer; one whose
        // connection is gone does not.
        if (session.socket().isPeerGone())
        {
            hungUp = true;
            break;
        }
        if (session.threadShouldExit()
            || juce::Time::getMillisecondCounter() - waitStarted > (juce::uint32) settings.toolTimeoutMs)
            break;
    }

    job->abandoned.store (true);
    if (session.threadShouldExit())
        return reply (request, false, "hub is shutting down");
    return reply (request, false, hungUp ? "client hung up" : "tool timed out");
}

juce::var SessionHub::instancesJson() const
{
    juce::Array<juce::var> list;
    const juce::ScopedLock lock (instancesLock);
    for (const auto& id : order)
    {
        const auto found = instances.find (id);
        if (found == instances.end())
            continue;
        const auto& entry = found->second;
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", entry.id);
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
