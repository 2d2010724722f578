// The capture queue: calls that need the rack's one capture renderer wait here and run one at
// a time, in arrival order, each answered through its caller's completion. Synchronous capture
// calls render on the renderer's worker too, while the message loop keeps running.
#include "agent/ToolDispatcher.h"

#include "agent/ProbePlan.h"
#include "agent/SourceGuess.h"
#include "agent/ToolArgs.h"
#include "agent/ToolDispatcherProbe.h"
#include "measure/capture/ShadowRender.h"

#include <exception>

namespace morlex
{
namespace
{
// How long a call may stay in the queue, 90 s, before sweepQueue refuses it.
constexpr std::uint32_t longestWaitMs = 90000;
const char* const notStoppedText = "the previous capture render has not stopped yet; measure again later";
const char* const tooLongText =
    "the capture took longer than 60 s to render for a call that waits for its answer; measure fewer seconds";
} // namespace

bool ToolDispatcher::isCaptureCall (const juce::String& tool, const juce::var& args) const
{
    if (tool == "describe_plugin")
    {
        // Only a probe that has to be rendered waits; a stored one is answered at once.
        if (! argIsTrue (args, "probe"))
            return false;
        // An id that names no plug-in is not a capture call, so its answer does not wait for the
        // renderer.
        const auto description = findPlugin (args.getProperty ("plugin_id", {}).toString());
        return description.has_value() && ! ProbePlan::readStoredProbe (ProbePlan::probeCachePath (*description)).isObject();
    }
    return isCaptureMeasure (tool, args) || tool == "audition_presets";
}

juce::var ToolDispatcher::cancelledResult (const juce::String& reason)
{
    return error (reason.isNotEmpty() ? reason : juce::String (closingText));
}

// Adds the current revision to a successful answer that lacks one; a revision already set, such as
// that of an earlier capture, stays. The result object is shared by reference, so it changes in
// place although the parameter is const.
juce::var ToolDispatcher::withRevision (const juce::var& answer) const
{
    if (! (bool) answer.getProperty ("ok", false))
        return answer;
    if (auto* result = answer.getProperty ("result", {}).getDynamicObject(); result != nullptr && ! result->hasProperty ("revision"))
        result->setProperty ("revision", (juce::int64) revision);
    return answer;
}

bool ToolDispatcher::rendererBusy() const
{
    return rack.shadowRender != nullptr && rack.shadowRender->isBusy();
}

// Answers and removes the waiting calls that nobody wants any more or that have waited too long,
// and leaves the others in their order.
void ToolDispatcher::sweepQueue()
{
    // A completion may destroy this dispatcher. The local copy keeps the flag readable afterwards,
    // when no member may be touched.
    auto flag = alive;
    for (auto it = captureQueue.begin(); it != captureQueue.end();)
    {
        juce::String refusal;
        if (it->stillWanted && ! it->stillWanted())
            refusal = nobodyWaitingText;
        else if ((std::uint32_t) (rack.clock.counterMs() - it->queuedAt) > longestWaitMs)
            refusal = notStoppedText;
        if (refusal.isEmpty())
        {
            ++it;
            continue;
        }

        // The call leaves the queue before it is answered, so a completion that comes back into
        // the queue cannot find it and answer it twice.
        auto call = std::move (*it);
        captureQueue.erase (it);
        call.completion (error (refusal));
        if (! flag->load())
            return;
        it = captureQueue.begin(); // the completion may have queued or answered others
    }
}

// Works through the queue from the front until a render has started or nothing is left. Calls
// refused or answered without a render leave busy false, so the loop goes on to the next; the
// completion of a started render calls this again.
void ToolDispatcher::runCaptures()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto flag = alive;
    if (! busy)
        releaseAuditionedCopy();
    if (! busy && ! closing && rendererBusy())
    {
        // A render the queue did not start holds the renderer; its idle hook sweeps again.
        sweepQueue();
        return;
    }

    // While closing, waiting calls are taken out even if the renderer is occupied, since they are
    // only told so and need no render.
    while (! busy && ! captureQueue.empty() && (closing || ! rendererBusy()))
    {
        auto call = std::move (captureQueue.front());
        captureQueue.pop_front();

        if (closing)
            call.completion (error (closingText));
        else if (call.stillWanted && ! call.stillWanted())
            call.completion (error (nobodyWaitingText));
        else if (auto reused = call.tool == "measure" ? resolveFrozenCapture (call.args) : juce::var(); ! reused.isVoid())
            call.completion (withRevision (reused));
        else
            startQueuedCall (call);

        if (! flag->load())
            return;
    }
}

// Prepares one queued call and hands it to the renderer. If started ends up true, the render's
// completion answers; otherwise the call is answered at the bottom, with pending when it holds an
// answer and with errorText when it is void.
void ToolDispatcher::startQueuedCall (PendingCall& call)
{
    auto flag = alive;
    auto& chain = *rack.chain;
    bool started = false;
    juce::var pending;
    juce::String errorText;

    try
    {
        if (call.tool == "describe_plugin")
        {
            RackChain::UseGuard guard (chain);
            std::shared_ptr<Probe> probe;
            pending = describePlugin (call.args, &probe);
            if (! flag->load())
            {
                call.completion (cancelledResult ({}));
                return;
            }
            if (probe != nullptr)
            {
                // Set before the render is started, so that a nested runCaptures cannot start a
                // second call meanwhile.
                busy = true;
                started = continueProbe (probe, pending, call.completion, call.stillWanted, errorText);
                if (! flag->load())
                    return;
                if (! started)
                    pending = finishProbe (pending, errorText);
            }
        }
        else if (call.tool == "audition_presets")
        {
            // Slots removed while the audition is prepared are parked, not destroyed.
            RackChain::UseGuard guard (chain);
            auto audition = std::make_shared<Audition>();
            pending = prepareAudition (call.args, *audition);
            if (! flag->load())
            {
                call.completion (cancelledResult ({}));
                return;
            }
            if (pending.isVoid())
            {
                busy = true;
                started = continueAudition (audition, call.completion, call.stillWanted, pending);
                if (! flag->load())
                    return;
            }
        }
        else
        {
            // Shared, because the completion and the analysis hook use the request after this
            // function has returned.
            auto request = std::make_shared<CaptureRequest>();
            pending = prepareCapture (call.args, *request);
            if (pending.isVoid())
            {
                busy = true;
                chain.getManualEdits().endProgramEdit();
                // The reply is copied, not moved, because call.completion is still needed below if
                // the render does not start.
                auto completion = [this, flag, request, reply = call.completion] (const juce::var& result, const juce::String& text)
                {
                    // With the dispatcher gone the caller still gets an answer, but one built
                    // without any member.
                    if (! flag->load())
                    {
                        reply (cancelledResult (text));
                        return;
                    }
                    // Cleared before the reply, so that a call the reply queues can start. The
                    // reply may also destroy the dispatcher, hence the second look at the flag
                    // before runCaptures.
                    busy = false;
                    reply (withRevision (finishCapture (*request, result, text)));
                    if (flag->load())
                        runCaptures();
                };
                AnalysedHook analysed;
                if (request->classify)
                    analysed = [request] (const Clip& clip, juce::DynamicObject& report)
                    {
                        // The rendering thread: only the clip, the report and these two fields.
                        const auto t0 = juce::Time::getMillisecondCounterHiRes();
                        report.setProperty ("source_guess", classifySource (clip, &report));
                        request->classifyMs = juce::Time::getMillisecondCounterHiRes() - t0;
                        request->classified = true;
                    };
                started = rack.shadowRender->start (chain, request->clip, std::move (completion), errorText, call.stillWanted,
                                                    std::move (analysed), {});
                if (! flag->load())
                    return;
                chain.getManualEdits().endProgramEdit();
            }
        }
    }
    catch (const std::exception& e)
    {
        started = false;
        pending = error (call.tool + " threw: " + juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        started = false;
        pending = error (call.tool + " threw an unknown exception");
    }

    if (started)
        return;
    // Reached only when no render runs for this call, so the renderer is free for the next one in
    // the queue.
    busy = false;
    call.completion (withRevision (pending.isVoid() ? error (errorText) : pending));
}

// Renders a clip and waits for it while the message loop keeps running. An empty errorText means
// success. When gone comes back true the dispatcher no longer exists, and the caller must not
// touch its members.
juce::var ToolDispatcher::renderNow (const Clip& clip, OverrideHook hook, juce::String& errorText, bool& gone)
{
    struct Outcome
    {
        bool done = false;
        juce::var result;
        juce::String error;
    };
    // Shared with the completion, which may run after this function has given up waiting and must
    // still have somewhere to write.
    auto outcome = std::make_shared<Outcome>();
    auto flag = alive;
    auto& chain = *rack.chain;

    releaseAuditionedCopy();
    chain.getManualEdits().endProgramEdit();
    const bool started = rack.shadowRender->start (
        chain, clip,
        [outcome] (const juce::var& result, const juce::String& text)
        {
            outcome->done = true;
            outcome->result = result;
            outcome->error = text;
        },
        errorText, {}, {}, std::move (hook));
    if (! started)
    {
        chain.getManualEdits().endProgramEdit();
        return {};
    }

    // The render runs on the renderer's worker; the page, the hub and the chat are served
    // meanwhile, and a render that outlasts the limit is stopped and answered as an error.
    syncWaiting = true;
    const auto since = rack.clock.counterMs();
    while (! outcome->done)
    {
        // Checked between turns of the message loop, so the wait can overrun the limit by as long
        // as one turn takes.
        if ((std::uint32_t) (rack.clock.counterMs() - since) > synchronousLimitMs)
        {
            rack.shadowRender->cancel (tooLongText);
            break;
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        // A message handled in that turn may have destroyed the dispatcher. This path therefore
        // leaves without resetting syncWaiting or touching the chain.
        if (! flag->load())
        {
            gone = true;
            errorText = outcome->done && outcome->error.isNotEmpty() ? outcome->error : juce::String (closingText);
            return {};
        }
    }
    syncWaiting = false;
    chain.getManualEdits().endProgramEdit();

    // Calls queued while this one waited start once it has been answered.
    juce::MessageManager::callAsync ([this, flag]
    {
        // The dispatcher may go before this posted call runs, so the flag is read first.
        if (flag->load())
            runCaptures();
    });

    // Only a render that was given up gets this text; if the cancel already ran the completion,
    // the outcome it wrote stands.
    if (! outcome->done)
        outcome->error = tooLongText;
    errorText = outcome->error;
    return outcome->error.isEmpty() ? outcome->result : juce::var();
}
} // namespace morlex
