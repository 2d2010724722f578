// The capture queue: calls that need the rack's one capture renderer wait here and run one at
// a time, in arrival order, each answered through its caller's completion. Synchronous capture
// calls render on the renderer's worker too, while the message loop keeps running.
#include "agent/tools/CaptureQueue.h"

#include "agent/ToolFrame.h"
#include "agent/ToolResult.h"
#include "agent/tools/SourceGuess.h"
#include "catalogue/PluginCalls.h"
#include "rack/chain/RackChain.h"

namespace morlex
{
namespace
{
// Runs the calls that need the renderer one at a time and answers each through its completion.
// enqueue adds a call and runCaptures takes the front one whenever neither the queue nor the
// renderer is busy; the renderer's idle hook and each finished job call it again. busy is set
// before a call starts and cleared before it is answered, so a completion may queue more work.
// Completions can also close or destroy the queue, so methods copy the alive flag first and test
// it before touching members again.
constexpr std::uint32_t longestWaitMs = 90000;
const char* const notStoppedText = "the previous capture render has not stopped yet; measure again later";
const char* const tooLongText =
    "the capture took longer than 60 s to render for a call that waits for its answer; measure fewer seconds";
} // namespace

CaptureQueue::CaptureQueue (ToolFrame& frameToUse) : frame (frameToUse), rack (frameToUse.rack())
{
    // The hook holds its own share of the flag, so a late idle call can tell that the queue has
    // closed without reading the queue.
    if (rack.shadowRender != nullptr)
        rack.shadowRender->setOnIdle ([this, flag = alive]
        {
            if (flag->load())
                runCaptures();
        });
}

CaptureQueue::~CaptureQueue() { close(); }

// Safe to repeat: the destructor calls it again and returns at the first test.
void CaptureQueue::close()
{
    if (closing)
        return;
    closing = true;
    // Must come before the cancel below, so that a completion fired by it already sees the queue
    // as gone.
    alive->store (false);
    if (rack.shadowRender != nullptr)
    {
        rack.shadowRender->setOnIdle ({});
        // The running render's completion finds the queue gone and answers its caller.
        if (busy || syncWaiting)
            rack.shadowRender->cancel (closingText);
    }

    while (! captureQueue.empty())
    {
        // Taken out before it is answered, because the completion may call back into the queue.
        auto call = std::move (captureQueue.front());
        captureQueue.pop_front();
        call.completion (ToolResult::error (closingText));
    }
}

bool CaptureQueue::canRender() const noexcept { return rack.shadowRender != nullptr; }

// A second starter for the same tool replaces the first. startQueuedCall looks here before its
// built-in cases.
void CaptureQueue::setStarter (const juce::String& tool, Starter starter) { starters[tool] = std::move (starter); }

// The call may be answered before this returns, for instance from a remembered answer or with a
// refusal.
void CaptureQueue::enqueue (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted)
{
    JUCE_ASSERT_MESSAGE_THREAD
    captureQueue.push_back ({ tool, args, std::move (reply), std::move (stillWanted), rack.clock.counterMs() });
    runCaptures();
}

juce::var CaptureQueue::cancelledResult (const juce::String& reason)
{
    return ToolResult::error (reason.isNotEmpty() ? reason : juce::String (closingText));
}

juce::var CaptureQueue::withRevision (const juce::var& answer) const
{
    if (! ToolResult::isOk (answer))
        return answer;
    // The var shares its result object, so the revision is written into the caller's answer, not
    // into a copy. Failed answers and results with a revision of their own stay as they are.
    if (auto* result = answer.getProperty ("result", {}).getDynamicObject(); result != nullptr && ! result->hasProperty ("revision"))
        result->setProperty ("revision", (juce::int64) frame.revision());
    return answer;
}

bool CaptureQueue::rendererBusy() const
{
    // Without a renderer this is false, so queued calls are still taken and answered rather than
    // left waiting.
    return rack.shadowRender != nullptr && rack.shadowRender->isBusy();
}

// Answers calls that nobody wants or that have waited over 90 s, and leaves the others in their
// order.
void CaptureQueue::sweepQueue()
{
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

        // Moved out and erased first, as the completion may change the deque and invalidate the
        // iterator.
        auto call = std::move (*it);
        captureQueue.erase (it);
        call.completion (ToolResult::error (refusal));
        if (! flag->load())
            return;
        it = captureQueue.begin(); // the completion may have queued or answered others
    }
}

void CaptureQueue::runCaptures()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto flag = alive;
    if (! busy && ! closing && rendererBusy())
    {
        // A render the queue did not start holds the renderer; its idle hook sweeps again.
        sweepQueue();
        return;
    }

    // Ends as soon as a call has started, since busy is then set; calls answered on the spot let
    // it go on to the next. When closing, a busy renderer no longer holds calls back, as they are
    // only refused.
    while (! busy && ! captureQueue.empty() && (closing || ! rendererBusy()))
    {
        auto call = std::move (captureQueue.front());
        captureQueue.pop_front();

        if (closing)
            call.completion (ToolResult::error (closingText));
        else if (call.stillWanted && ! call.stillWanted())
            call.completion (ToolResult::error (nobodyWaitingText));
        else if (auto reused = call.tool == "measure" ? resolveFrozenCapture (call.args) : juce::var(); ! reused.isVoid())
            call.completion (withRevision (reused));
        else
            startQueuedCall (call);

        // The completion may have closed the queue, so the loop condition must not be read before
        // this test.
        if (! flag->load())
            return;
    }
}

// Answers the call here unless something else has taken it over. started decides which, so that
// the caller gets one answer and not two.
void CaptureQueue::startQueuedCall (PendingCall& call)
{
    auto flag = alive;
    auto& chain = *rack.chain;
    bool started = false; // someone else answers the call: a starter, or a render's completion
    juce::var pending;
    juce::String errorText;

    // Set before anything runs, so that a nested runCaptures cannot start a second call during
    // preparation.
    busy = true;
    const auto thrown = callCatching ([&]
    {
        if (const auto starter = starters.find (call.tool); starter != starters.end())
        {
            // Slots removed while the call is prepared are parked, not destroyed.
            RackChain::UseGuard guard (chain);
            started = starter->second (call.args, call.completion, call.stillWanted, pending);
        }
        else if (call.tool == "audition_presets")
        {
            RackChain::UseGuard guard (chain);
            auto audition = std::make_shared<Audition>();
            pending = prepareAudition (call.args, *audition);
            // Preparation can outlast the queue, so the flag is tested before the audition goes
            // on.
            if (pending.isVoid() && flag->load())
                started = continueAudition (audition, call.completion, call.stillWanted, pending);
        }
        else
        {
            started = startCapture (call, pending, errorText);
        }
    });

    // The queue is gone, so busy is left alone. The call itself belongs to runCaptures and can
    // still be answered.
    if (! flag->load())
    {
        if (! started)
            call.completion (cancelledResult (errorText));
        return;
    }
    if (thrown)
    {
        started = false;
        pending = ToolResult::threw (call.tool, *thrown);
    }
    if (started)
        return;
    // Released before answering, so that a call queued by the completion can start straight away.
    busy = false;
    call.completion (withRevision (pending.isVoid() ? ToolResult::error (errorText) : pending));
}

// On false the answer is in pending when preparation refused the call, or in errorText when the
// render did not start.
bool CaptureQueue::startCapture (PendingCall& call, juce::var& pending, juce::String& errorText)
{
    auto flag = alive;
    auto& chain = *rack.chain;
    // Shared because the completion and the analysis use the request after this method has
    // returned.
    auto request = std::make_shared<CaptureRequest>();
    pending = prepareCapture (call.args, *request);
    if (! pending.isVoid())
        return false;

    chain.getManualEdits().endProgramEdit();
    auto completion = [this, flag, request, reply = call.completion] (const juce::var& result, const juce::String& text)
    {
        if (! flag->load())
        {
            reply (cancelledResult (text));
            return;
        }
        // The order matters: free the queue, answer, then test the flag again, because the reply
        // itself may close the queue.
        busy = false;
        reply (withRevision (finishCapture (*request, result, text)));
        if (flag->load())
            runCaptures();
    };
    ShadowRender::Analysed analysed;
    // Without classify the hook stays empty and the report gets no source guess from here.
    if (request->classify)
        analysed = [request] (const Clip& clip, juce::DynamicObject& report)
        {
            // The rendering thread: only the clip, the report and these two fields.
            const auto t0 = juce::Time::getMillisecondCounterHiRes();
            report.setProperty ("source_guess", classifySource (clip, &report));
            request->classifyMs = juce::Time::getMillisecondCounterHiRes() - t0;
            request->classified = true;
        };
    const bool started = rack.shadowRender->start (chain, request->clip, std::move (completion), errorText, call.stillWanted,
                                                   std::move (analysed), {});
    if (flag->load())
    {
        chain.getManualEdits().endProgramEdit();
        // With no render under way the completion will not clean up, so the fresh frozen capture
        // is removed here.
        if (! started)
            giveUpFrozen (*request);
    }
    return started;
}

// Leaves busy untouched: it was set when the starter was called and stays set between steps until
// finishJob clears it.
bool CaptureQueue::startTask (ShadowRender::Task task, ShadowRender::Completion done, juce::String& error,
                              StillWanted stillWanted)
{
    error.clear();
    if (rack.shadowRender == nullptr)
    {
        error = "no capture renderer";
        return false;
    }
    return rack.shadowRender->startTask (std::move (task), std::move (done), error, std::move (stillWanted));
}

// Must end every job whose starter returned true; until then busy stays set and no queued call
// starts.
void CaptureQueue::finishJob (const juce::var& answer, const Reply& reply)
{
    auto flag = alive;
    busy = false;
    reply (withRevision (answer));
    if (flag->load())
        runCaptures();
}

// Returns the result with errorText empty, or void with the reason in errorText. gone tells the
// caller that the queue closed during the wait and its members are off limits.
juce::var CaptureQueue::renderNow (const SharedClip& clip, ShadowRender::OverrideHook hook, juce::String& errorText, bool& gone)
{
    struct Outcome
    {
        bool done = false;
        juce::var result;
        juce::String error;
    };
    // Shared with the completion, which may still arrive after a timed-out wait has returned.
    auto outcome = std::make_shared<Outcome>();
    auto flag = alive;
    auto& chain = *rack.chain;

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
        if ((std::uint32_t) (rack.clock.counterMs() - since) > synchronousLimitMs)
        {
            rack.shadowRender->cancel (tooLongText);
            break;
        }
        // Messages are handled in slices of 5 ms, so the completion, the time limit and the alive
        // flag are looked at between slices.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        if (! flag->load())
        {
            gone = true;
            // The render's own error text is preferred if it has already arrived; otherwise the
            // closing text is used.
            errorText = outcome->done && outcome->error.isNotEmpty() ? outcome->error : juce::String (closingText);
            return {};
        }
    }
    syncWaiting = false;
    chain.getManualEdits().endProgramEdit();

    // Calls queued while this one waited start once it has been answered.
    juce::MessageManager::callAsync ([this, flag]
    {
        if (flag->load())
            runCaptures();
    });

    // Reached after a timeout whose completion has not come yet; a completion that did arrive
    // keeps its own text.
    if (! outcome->done)
        outcome->error = tooLongText;
    errorText = outcome->error;
    return outcome->error.isEmpty() ? outcome->result : juce::var();
}
} // namespace morlex
