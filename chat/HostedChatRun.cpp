/*
 * Takes one chat turn through the service on its own thread. work() sends the start request, then
 * handles one reply per pass: it posts progress, runs a tool command or waits, and asks for the
 * next reply until the run ends. request() adds retries, accept() turns a bad reply into one error
 * event, and endRun() words a stopped or failed run. Events go through post() to the message
 * thread, which drops them once the run is cancelled. Leaving the loop early leads to
 * sendCancellation(), so that the service does not keep the run.
 */
#include "chat/HostedChatRun.h"

#include "chat/CancelSender.h"
#include "chat/ServiceTransport.h"
#include "chat/UserLocale.h"
#include "platform/JsonText.h"
#include "platform/RandomBytes.h"

namespace morlex
{
namespace
{
    // A longer phase is ignored, not cut.
    constexpr int maxPhaseLength = 40;
    constexpr int maxAnswerLength = 32000;
    constexpr int maxLocaleLength = 16;

    juce::String newRequestId()
    {
        return juce::Uuid().toString().removeCharacters ("-").toLowerCase();
    }

    constexpr int maxReasonLength = 200;

    // Covers server errors, replies that broke off and requests that got no status. Other
    // statuses, such as 401 or 429, are answers in themselves and are not tried again.
    bool worthRetrying (const ServiceResponse& response)
    {
        if (response.status >= 500)
            return true;
        // A reply that broke off may come whole next time; one that came whole and cannot be
        // read would come the same.
        if (response.status == 200 && response.error == "invalid hosted response")
            return response.unreadable.isEmpty();
        // A cancelled request must not start again, and a size limit would be met again in the
        // same way.
        return response.status == 0 && response.error.isNotEmpty() && response.error != "cancelled"
            && response.error != "request too large" && response.error != "response too large";
    }

    // Both ends are possible: a limit of 125 gives 0 to 125. Without random bytes it gives 0, so
    // the retry delay is then the shortest one.
    int randomBelowOrEqual (int limit)
    {
        std::uint32_t bits = 0;
        if (limit <= 0 || ! fillRandomBytes (&bits, (juce::int32) sizeof (bits)))
            return 0;
        return (int) (bits % (std::uint32_t) (limit + 1));
    }

    juce::var field (const juce::var& object, const char* name)
    {
        return object.getProperty (name, {});
    }

    juce::String textOf (const juce::var& object, const char* name)
    {
        return ServiceReply::text (object, name);
    }
} // namespace

// The request ID is made once per run, so every retry of the start request carries the same one.
HostedChatEngine::Run::Run (Transport transportToUse, std::weak_ptr<Sink> sinkToUse, juce::String instance,
                            juce::String text, juce::String session, juce::String track, Limits limitsToUse)
    : transport (std::move (transportToUse)), sink (std::move (sinkToUse)), instanceId (std::move (instance)),
      userText (std::move (text)), sessionId (std::move (session)), trackName (std::move (track)),
      requestId (newRequestId()), limits (limitsToUse)
{
}

void HostedChatEngine::Run::cancel()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Set under the mutex, so that a thread which has just checked the flag and is about to
        // sleep cannot miss the wake-up below.
        cancelled = true;
    }
    wake.notify_all();
    wakeServiceRequests (cancelled);
}

// Goes further than cancel(): the start request watches closing instead of cancelled, so only this
// can cut it short when the engine is being destroyed.
void HostedChatEngine::Run::close()
{
    closing = true;
    cancel();
    wakeServiceRequests (closing);
}

// True when the time was reached, false when the run was cancelled.
bool HostedChatEngine::Run::waitUntil (Clock::time_point until)
{
    std::unique_lock<std::mutex> lock (mutex);
    wake.wait_until (lock, until, [this] { return cancelled.load(); });
    return ! cancelled.load();
}

juce::var HostedChatEngine::Run::instanceBody() const
{
    auto* body = new juce::DynamicObject();
    body->setProperty ("instanceId", instanceId);
    return juce::var (body);
}

// Needs a runId that has passed isValidId, as it goes into the path unchanged. "r1" with "poll"
// gives "/v1/runs/r1/poll".
juce::String HostedChatEngine::Run::runPath (const char* action) const
{
    return "/v1/runs/" + runId + "/" + action;
}

//==============================================================================
void HostedChatEngine::Run::post (const ChatEvent& event)
{
    auto self = shared_from_this();
    auto weakSink = sink;
    juce::MessageManager::callAsync ([self, weakSink, event]
    {
        // Checked on delivery and not on posting, because a cancel may come while the event is
        // still queued.
        if (self->isCancelled())
            return;
        auto target = weakSink.lock();
        if (target == nullptr)
            return;
        // cancel() in the engine clears the sink under the same lock, so the callback cannot be
        // emptied between the test and the call.
        const juce::ScopedLock lock (target->lock);
        if (target->active && target->onEvent)
            target->onEvent (event);
    });
}

// Only posts the event; the caller still has to end the turn itself.
void HostedChatEngine::Run::fail (const juce::String& text, ChatErrorKind kind)
{
    ChatEvent event;
    event.kind = ChatEvent::Kind::error;
    event.text = text;
    event.errorKind = kind;
    post (event);
}

void HostedChatEngine::Run::postStatus (const juce::String& phase)
{
    ChatEvent event;
    event.kind = ChatEvent::Kind::status;
    event.text = phase;
    post (event);
}

void HostedChatEngine::Run::postText (const juce::String& text)
{
    ChatEvent event;
    event.kind = ChatEvent::Kind::text;
    event.text = text;
    post (event);
}

//==============================================================================
bool HostedChatEngine::Run::accept (const Response& response)
{
    // The reason separates cases that share a status: 429 with "runInProgress" is another run, any
    // other 429 the rate limit. A 410 without "sessionLost" falls through to the general failure.
    const auto reason = textOf (response.json, "reason");
    const int status = response.status;
    if (status == 401 || status == 403)
        fail ("hosted service refused the access token", ChatErrorKind::credentialRefused);
    else if (status == 410 && reason == "sessionLost")
        fail ("hosted session is gone", ChatErrorKind::sessionLost);
    else if (status == 429 && reason == "runInProgress")
        fail ("hosted run in progress elsewhere", ChatErrorKind::runInProgress);
    else if (status == 429)
        fail ("hosted rate limit", ChatErrorKind::busy);
    else if (status == 503 && reason == "serviceUnavailable")
        fail ("hosted AI service unavailable", ChatErrorKind::serviceUnavailable);
    else if (status == 426)
        fail ("hosted service needs a newer plugin", ChatErrorKind::tooOld);
    else if (status == 200 && response.unreadable.isNotEmpty())
        fail ("hosted request failed: the reply is unreadable (" + response.unreadable.substring (0, maxReasonLength) + ")",
              ChatErrorKind::failed);
    else if (status == 200 && response.error.isEmpty() && response.json.getDynamicObject() != nullptr)
        return true;
    else
        fail ("hosted request failed", ChatErrorKind::failed);
    // Every false result has posted exactly one error, so callers stop without adding another.
    return false;
}

void HostedChatEngine::Run::progress (const juce::var& reply)
{
    const auto phase = textOf (reply, "phase");
    // The service may repeat its phase in each reply; only a change is posted. After
    // "reconnecting" the usual phase differs again and is therefore shown once more.
    if (phase.isNotEmpty() && phase.length() <= maxPhaseLength && phase != lastPhase)
    {
        lastPhase = phase;
        postStatus (phase);
    }

    for (const auto& note : ServiceReply::newNotes (reply, notes))
        postText (note);
}

// Gives back the last response, good or bad, and leaves the judgement to the caller.
HostedChatEngine::Response HostedChatEngine::Run::request (const juce::String& path, const juce::var& body,
                                                           std::atomic<bool>& abortFlag)
{
    auto response = transport (path, body, abortFlag);
    // The budget starts after the first attempt has returned, so a slow first request does not use
    // it up.
    const auto budgetEnd = Clock::now() + std::chrono::milliseconds (limits.retryBudgetMs);

    for (int retry = 0; worthRetrying (response); ++retry)
    {
        // Doubles from 250 through 500, 1000 and 2000 to 4000, and stays there.
        const int base = 250 << juce::jmin (retry, 4);
        // Spreads the delay by a quarter either way, so that many clients do not retry in step: a
        // base of 1000 gives 750 to 1250 ms.
        const int delayMs = base * 3 / 4 + randomBelowOrEqual (base / 2);
        const auto now = Clock::now();
        const auto end = juce::jmin (budgetEnd, turnDeadline);
        if (now >= end)
            return response;
        // Rounds up to whole milliseconds: 400 microseconds plus 999 gives 1 ms, where plain
        // truncation would give 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - now + std::chrono::microseconds (999));
        const auto wait = std::chrono::milliseconds (juce::jmin ((std::int64_t) delayMs, (std::int64_t) left.count()));
        if (wait.count() <= 0)
            return response;

        // Posted once per outage, since lastPhase remembers it across the retries.
        if (lastPhase != "reconnecting")
        {
            lastPhase = "reconnecting";
            postStatus ("reconnecting");
        }
        // A cancel ends the retries here even for the start request, which a cancel does not
        // interrupt while it is under way.
        if (! waitUntil (Clock::now() + wait))
            return response;
        response = transport (path, body, abortFlag);
    }
    return response;
}

void HostedChatEngine::Run::sendCancellation()
{
    if (! ServiceReply::isValidId (runId))
        return;
    // The queued call gets copies and no reference to the run, so it can be sent after the turn's
    // thread has ended.
    auto cancelTransport = transport;
    const auto path = runPath ("cancel");
    const auto body = instanceBody();
    CancelSender::instance().enqueue ([cancelTransport, path, body] (std::atomic<bool>& abort)
    {
        cancelTransport (path, body, abort);
    });
}

//==============================================================================
void HostedChatEngine::Run::endRun (const juce::var& reply, bool isError)
{
    // What the service says it changed decides the outcome: without it the turn is a failure,
    // while any other value ends as a normal answer, even after an error.
    const auto changed = textOf (reply, "changed");
    const auto reason = isError ? textOf (reply, "reason") : juce::String();

    // Comes first, so an outage that changed nothing gets its own error kind; one that did change
    // the rack is told in words below.
    if (reason == "serviceUnavailable" && (changed.isEmpty() || changed == "none"))
        return fail ("hosted run ended: " + reason, ChatErrorKind::serviceUnavailable);
    if (changed.isEmpty())
        return fail ("hosted turn stopped", ChatErrorKind::failed);

    const juce::String leadIn = reason == "serviceUnavailable" ? "The AI service is unavailable right now. Try again later."
                                                               : "";
    juce::String answer;
    if (changed == "partial")
        answer = leadIn.isNotEmpty() ? leadIn + " These changes were made."
                                     : (isError ? "It could not finish; these changes were made." : "Stopped after these changes.");
    else if (changed == "unknown")
        answer = leadIn.isNotEmpty() ? leadIn + " The rack is shown as it is now."
                                     : "It stopped while changing the rack; the rack is shown as it is now.";
    else
        answer = isError ? "It could not finish. Nothing was changed." : "Stopped. Nothing was changed.";

    postText (answer);
    ChatEvent done;
    done.kind = ChatEvent::Kind::done;
    // Only a partial change comes with a list. For "unknown" the text refers to the rack itself
    // instead.
    if (changed == "partial")
        done.changes = ServiceReply::changes (reply);
    post (done);
}

void HostedChatEngine::Run::work()
{
    // An exception leaving a thread's function would end the whole process, so all of them become
    // an error event.
    try
    {
        auto* start = new juce::DynamicObject();
        juce::var startBody (start);
        start->setProperty ("requestId", requestId);
        start->setProperty ("instanceId", instanceId);
        start->setProperty ("userText", userText);
        start->setProperty ("sessionId", sessionId);
        start->setProperty ("locale", userLanguageCode().substring (0, maxLocaleLength));
        if (trackName.isNotEmpty())
            start->setProperty ("trackName", trackName);

        // Must be set before the first request, because request() limits its retries by it.
        turnDeadline = Clock::now() + std::chrono::milliseconds (limits.turnMs);
        // A stop does not end the start request: the run it brings is cancelled below.
        auto reply = request ("/v1/runs", startBody, closing);
        if (isCancelled())
        {
            // A start reply that came in names a run the service now holds: left alone, it
            // would answer the next send with "run in progress".
            const auto started = textOf (reply.json, "runId");
            if (reply.status == 200 && reply.error.isEmpty() && ServiceReply::isValidId (started))
            {
                // sendCancellation() builds its path from runId, so the ID has to be stored first.
                runId = started;
                sendCancellation();
            }
            return;
        }
        if (! accept (reply))
            return;

        runId = textOf (reply.json, "runId");
        if (! ServiceReply::isValidId (runId))
        {
            runId = {};
            return fail ("invalid hosted run ID", ChatErrorKind::failed);
        }

        // How the loop is left matters: return is for a run the service has already ended, while
        // break goes on to the cancellation at the bottom.
        for (;;)
        {
            // Refers into reply, so after a new reply is assigned it no longer shows the old one.
            const auto& state = reply.json;
            if (isCancelled())
                break;
            if (turnTimeIsUp())
            {
                fail ("hosted turn timed out", ChatErrorKind::failed);
                break;
            }
            if (textOf (state, "runId") != runId)
            {
                fail ("hosted run changed identity", ChatErrorKind::failed);
                break;
            }
            // Comes before the state is handled, so notes in the final reply appear ahead of the
            // answer.
            progress (state);

            const auto runState = textOf (state, "state");
            if (runState == "done")
            {
                auto answer = textOf (state, "text");
                // An answer beyond the limit is cut like any over-long message, so that the
                // conversation keeps the turn the service considers done.
                if (answer.length() > maxAnswerLength)
                    answer = answer.substring (0, maxAnswerLength) + juce::String::charToString ((juce::juce_wchar) 0x2026);
                if (answer.isNotEmpty())
                    postText (answer);
                // Text alone is enough for success whatever the status, and so is "completed"
                // without text. With neither, the turn counts as failed.
                if (textOf (state, "status") == "completed" || answer.isNotEmpty())
                {
                    ChatEvent done;
                    done.kind = ChatEvent::Kind::done;
                    done.sessionId = textOf (state, "sessionId");
                    done.changes = ServiceReply::changes (state);
                    done.measured = ServiceReply::measured (state);
                    const auto verification = textOf (state, "verification");
                    // Any other word is dropped and the event's verification keeps its default.
                    if (verification == "verified" || verification == "partial" || verification == "unverified")
                        done.verification = verification;
                    post (done);
                }
                else
                {
                    fail ("hosted turn ended without completing the intent", ChatErrorKind::failed);
                }
                return;
            }
            if (runState == "error" || runState == "cancelled")
                return endRun (state, runState == "error");

            if (runState == "tool")
            {
                if (! command (field (state, "command")))
                    break;
                juce::var pending;
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    pending = pendingResult;
                }
                auto* body = new juce::DynamicObject();
                juce::var resultBody (body);
                body->setProperty ("instanceId", instanceId);
                // The ID is echoed so that the service can match the result to its command.
                body->setProperty ("commandId", textOf (field (state, "command"), "id"));
                body->setProperty ("result", pending);
                reply = request (runPath ("result"), resultBody, cancelled);
            }
            else if (runState == "running")
            {
                // Cut to the turn's deadline: with 40 ms left, a poll interval of 100 ms waits
                // only 40.
                const auto next = juce::jmin (Clock::now() + std::chrono::milliseconds (limits.pollMs), turnDeadline);
                if (! waitUntil (next))
                    break;
                // Goes back to the top, where the timeout is reported before the old state could
                // be handled a second time.
                if (turnTimeIsUp())
                    continue;
                reply = request (runPath ("poll"), instanceBody(), cancelled);
            }
            else
            {
                fail ("unknown hosted run state", ChatErrorKind::failed);
                break;
            }

            // Comes before the reply is judged, since a request broken off by a cancel is not a
            // failure to report.
            if (isCancelled())
                break;
            // Handled before accept(), which would report a 404 as a general failure.
            if (reply.status == 404)
            {
                fail ("hosted run is gone (the service restarted)", ChatErrorKind::runGone);
                break;
            }
            if (! accept (reply))
                break;
        }
    }
    catch (...)
    {
        fail ("hosted transport failed", ChatErrorKind::failed);
    }
    // Reached after a break or an exception; without a valid run ID it does nothing.
    sendCancellation();
}
} // namespace morlex
