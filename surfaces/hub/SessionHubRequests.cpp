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

juce::var SessionHub::handleRequest (const HubRequest& request, ClientSession& session)
{
    if (request.kind != HubRequest::Kind::request)
        return request.reply (false, "invalid JSON request");

    bool tokenRight = false;
    {
        const juce::ScopedLock lock (instancesLock);
        tokenRight = sameToken (request.token, token);
    }
    if (! tokenRight)
        return request.reply (false, "bad token");
    if (! admit (session))
        return request.reply (false, "too many connections");

    if (request.tool == "hub.instances")
        return request.reply (true, instancesJson());
    if (request.tool == "hub.schema")
        return request.reply (true, ToolSchema::json());
    return forward (request, session);
}

juce::var SessionHub::forward (const HubRequest& request, ClientSession& session)
{
    auto job = std::make_shared<Job>();
    job->tool = request.tool;
    job->instance = request.instance;
    job->args = request.args;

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
        return request.reply (false, "hub is shutting down");
    }

    const auto waitStarted = juce::Time::getMillisecondCounter();
    bool hungUp = false;
    for (;;)
    {
        if (job->done.wait (100))
        {
            const auto& result = job->response;
            if ((bool) result.getProperty ("ok", false))
                return request.reply (true, result.getProperty ("result", juce::var()));
            return request.reply (false, errorTextOf (result.getProperty ("error", juce::var())));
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
        return request.reply (false, "hub is shutting down");
    return request.reply (false, hungUp ? "client hung up" : "tool timed out");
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
