// One registered page of the page server: its calls, its answers and the polls that fetch them.
#include "platform/JsonText.h"
#include "surfaces/webview/PageServerParts.h"

#include <algorithm>

#include <unistd.h>

namespace morlex
{
namespace
{
juce::String completionEvent (const juce::var& resultId, const juce::var& result)
{
    // The juce::var wrapped around each object takes shared ownership of it, so nothing is deleted
    // by hand.
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("promiseId", resultId);
    payload->setProperty ("result", result);
    auto* event = new juce::DynamicObject();
    event->setProperty ("name", "__juce__complete");
    event->setProperty ("payload", juce::var (payload));
    // Written as every answer that leaves the plug-in: a control character in a plug-in's
    // name must not make the page's parser refuse the whole event.
    return toJsonText (juce::var (event));
}
} // namespace

PageServer::Page::Page (juce::String pageToken, PageOptions pageOptions)
    : token (std::move (pageToken)), options (std::move (pageOptions))
{
}

// Gives the call a number of its own, under which the page's resultId waits in pending until
// complete or revoke answers it. No value once the page is revoked.
std::optional<std::int64_t> PageServer::Page::beginCall (const juce::var& resultId)
{
    const std::lock_guard<std::mutex> hold (lock);
    if (revoked)
        return std::nullopt;
    const auto id = nextCall++;
    pending.emplace (id, resultId);
    return id;
}

void PageServer::Page::complete (std::int64_t id, const juce::var& result)
{
    const std::lock_guard<std::mutex> hold (lock);
    // An id no longer pending was answered already, by an earlier complete or by revoke, so a late
    // result is dropped and each call gets one answer.
    const auto found = pending.find (id);
    if (found == pending.end())
        return;
    auto event = completionEvent (found->second, result);
    pending.erase (found);
    deliver (id, std::move (event));
}

// Call with lock held, as complete and revoke do; std::mutex is not recursive, so locking here
// again would be an error. An answer goes either to the request awaiting that id or to the shared
// queue, not to both.
void PageServer::Page::deliver (std::int64_t id, juce::String event)
{
    if (const auto waiting = awaited.find (id); waiting != awaited.end())
    {
        waiting->second.answer = std::move (event);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (waiting->second.eventHandle, &one, sizeof (one));
        return;
    }
    events.add (std::move (event));
    wakeWaiters();
}

// Must come before the call can complete: an answer delivered earlier has already gone to the
// events queue. The handle has to stay open until endWait.
void PageServer::Page::awaitAnswer (std::int64_t id, int eventHandle)
{
    const std::lock_guard<std::mutex> hold (lock);
    awaited[id].eventHandle = eventHandle;
}

// Ends the wait whether or not the answer has come. The call itself stays pending, so a later
// answer goes to the events queue instead.
std::optional<juce::String> PageServer::Page::endWait (std::int64_t id)
{
    const std::lock_guard<std::mutex> hold (lock);
    const auto found = awaited.find (id);
    if (found == awaited.end())
        return std::nullopt;
    auto answer = std::move (found->second.answer);
    awaited.erase (found);
    return answer;
}

juce::StringArray PageServer::Page::takeEvents()
{
    const std::lock_guard<std::mutex> hold (lock);
    juce::StringArray taken;
    taken.swapWith (events);
    return taken;
}

// Returns events that were taken, ahead of those queued since: taken A, B with C now queued
// becomes A, B, C.
void PageServer::Page::putBack (const juce::StringArray& taken)
{
    const std::lock_guard<std::mutex> hold (lock);
    auto ordered = taken;
    ordered.addArray (events);
    events.swapWith (ordered);
    wakeWaiters();
}

void PageServer::Page::revoke()
{
    const std::lock_guard<std::mutex> hold (lock);
    // Set under the same lock beginCall takes, so no call can slip into pending after the loop
    // below has answered them.
    revoked = true;
    for (const auto& [id, resultId] : pending)
        deliver (id, completionEvent (resultId, pageserver::errorAnswer (windowClosedError)));
    pending.clear();
    // Needed even with no call pending, so that idle polls wake and can see the revocation.
    wakeWaiters();
}

bool PageServer::Page::isRevoked()
{
    const std::lock_guard<std::mutex> hold (lock);
    return revoked;
}

void PageServer::Page::addWaiter (int eventHandle)
{
    const std::lock_guard<std::mutex> hold (lock);
    waiters.push_back (eventHandle);
}

void PageServer::Page::removeWaiter (int eventHandle)
{
    const std::lock_guard<std::mutex> hold (lock);
    waiters.erase (std::remove (waiters.begin(), waiters.end(), eventHandle), waiters.end());
}

// Each true result must be paired with one releaseConnection, or the page's share stays used up.
bool PageServer::Page::admitConnection()
{
    const std::lock_guard<std::mutex> hold (lock);
    if (connections >= pageserver::maxConnectionsPerPage)
        return false;
    ++connections;
    return true;
}

void PageServer::Page::releaseConnection()
{
    const std::lock_guard<std::mutex> hold (lock);
    --connections;
}

// Expects the caller to hold lock.
void PageServer::Page::wakeWaiters()
{
    // Under the lock: a poll removes its descriptor under the same lock before it closes it.
    const std::uint64_t one = 1;
    for (const auto handle : waiters)
        [[maybe_unused]] const auto written = ::write (handle, &one, sizeof (one));
}
} // namespace morlex
