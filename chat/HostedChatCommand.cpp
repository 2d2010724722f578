/*
 * Carries out one tool command of a hosted run and leaves its result in pendingResult for work()
 * to send. command() runs on the turn's thread: it checks the command, answers a repeated ID from
 * memory, or calls dispatch() and waits. dispatch() posts the work to the message thread, where
 * the reply stores the result under the mutex and wakes the waiting thread. A shared flag settles
 * whether the command starts or is given up, and while waiting the turn's thread polls the service
 * to learn whether the run still exists.
 */
#include "chat/HostedChatRun.h"

#include "chat/ToolPolicy.h"
#include "platform/JsonText.h"

namespace morlex
{
namespace
{
    // Counts distinct command IDs, since a repeat is answered before this limit is checked.
    constexpr int maxCommandsPerRun = 256;

    /** The value with the members of every object sorted by key, so that the same command with its
        keys in another order has the same identity. */
    juce::var canonical (const juce::var& value)
    {
        // Works at every depth: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
        if (auto* object = value.getDynamicObject())
        {
            std::vector<std::pair<juce::String, juce::var>> members;
            for (const auto& member : object->getProperties())
                members.emplace_back (member.name.toString(), canonical (member.value));
            std::sort (members.begin(), members.end(), [] (const auto& a, const auto& b)
            {
                return std::strcmp (a.first.toRawUTF8(), b.first.toRawUTF8()) < 0;
            });
            auto* sorted = new juce::DynamicObject();
            juce::var result (sorted);
            for (auto& member : members)
                sorted->setProperty (member.first, member.second);
            return result;
        }
        // The order of array items carries meaning, so it is kept; only objects inside the items
        // are sorted.
        if (const auto* array = value.getArray())
        {
            juce::Array<juce::var> items;
            for (const auto& item : *array)
                items.add (canonical (item));
            return items;
        }
        return value;
    }
} // namespace

juce::String HostedChatEngine::Run::commandKey (const juce::String& tool, const juce::var& args)
{
    return tool + ":" + toJsonText (canonical (args));
}

// True means pendingResult holds the result to send. False means the turn is over, either because
// an error was posted or because the run was cancelled.
bool HostedChatEngine::Run::command (const juce::var& commandValue)
{
    const auto given = ServiceReply::command (commandValue);
    if (! given.has_value())
    {
        fail ("invalid hosted command", ChatErrorKind::failed);
        return false;
    }
    const auto& [id, name, args] = *given;

    const auto key = commandKey (name, args);
    // The same ID with the same tool and arguments gets the stored result and does not run again,
    // so a command delivered twice changes the rack once.
    if (const auto known = commands.find (id); known != commands.end())
    {
        if (known->second.first != key)
        {
            fail ("hosted command ID was reused", ChatErrorKind::failed);
            return false;
        }
        const std::lock_guard<std::mutex> lock (mutex);
        pendingResult = known->second.second;
        return true;
    }
    if ((int) commands.size() >= maxCommandsPerRun)
    {
        fail ("hosted command limit exceeded", ChatErrorKind::failed);
        return false;
    }

    // Whoever turns this from true to false first decides: the message thread to start the
    // command, or this thread to give it up. The two cannot both succeed.
    auto pending = std::make_shared<std::atomic<bool>> (true);
    {
        // Must come before dispatch(): a result left from the previous command would end the wait
        // at once, and a later reset could wipe out a quick answer.
        const std::lock_guard<std::mutex> lock (mutex);
        resultReady = false;
        pendingResult = juce::var();
    }
    dispatch (name, args, pending);

    std::unique_lock<std::mutex> lock (mutex);
    // The finish limit is added to the answer limit: with both at 120000, the command must have
    // started within 120 seconds and ended within 240.
    const auto answerDeadline = Clock::now() + std::chrono::milliseconds (limits.rackAnswerMs);
    const auto finishDeadline = answerDeadline + std::chrono::milliseconds (limits.rackFinishMs);
    bool started = false;

    while (! resultReady && ! cancelled.load())
    {
        const auto stageDeadline = started ? finishDeadline : answerDeadline;
        const auto keepAliveAt = Clock::now() + std::chrono::milliseconds (limits.keepAliveMs);
        // The turn's own limit cuts a long command too.
        const auto until = juce::jmin (juce::jmin (stageDeadline, keepAliveAt), turnDeadline);
        if (wake.wait_until (lock, until, [this] { return resultReady || cancelled.load(); }))
            break;

        const auto now = Clock::now();
        // Checked before the stage limits. The command may still be running on the message thread,
        // hence the unfinished kind instead of a plain failure.
        if (now >= turnDeadline)
        {
            lock.unlock();
            fail ("hosted turn timed out", ChatErrorKind::rackUnfinished);
            return false;
        }
        if (! started && now >= answerDeadline)
        {
            // If the flag was still true, the posted call will now find it false and do nothing,
            // so the rack is untouched by this command. If it was already false, the command has
            // begun and the wait goes on to the finish limit.
            if (pending->exchange (false))
            {
                lock.unlock();
                fail ("local rack did not answer", ChatErrorKind::failed);
                return false;
            }
            started = true;
            continue;
        }
        if (started && now >= finishDeadline)
        {
            lock.unlock();
            fail ("local rack command did not finish", ChatErrorKind::rackUnfinished);
            return false;
        }
        if (now < keepAliveAt)
            continue;

        // The request runs without the mutex so that a reply or a cancel can get in meanwhile; the
        // loop condition sees either one after the lock is taken again.
        lock.unlock();
        if (ServiceReply::isValidId (runId))
        {
            const auto reply = transport (runPath ("poll"), instanceBody(), cancelled);
            const auto state = ServiceReply::text (reply.json, "state");
            // Only a clear sign that the run has ended stops the wait. A network failure or a 500
            // is ignored and the next poll tries again.
            if ((reply.status == 200 && (state == "error" || state == "cancelled" || state == "done"))
                || reply.status == 404 || reply.status == 410)
            {
                fail ("hosted run ended during a rack command", ChatErrorKind::rackUnfinished);
                return false;
            }
        }
        lock.lock();
    }

    if (cancelled.load())
        return false;
    // Remembered only after a real result, and still under the mutex that guards pendingResult.
    commands[id] = { key, pendingResult };
    return true;
}

void HostedChatEngine::Run::dispatch (const juce::String& tool, const juce::var& args,
                                      std::shared_ptr<std::atomic<bool>> pending)
{
    auto self = shared_from_this();
    auto weakSink = sink;
    juce::MessageManager::callAsync ([self, weakSink, tool, args, pending]
    {
        // Runs later on the message thread, so both a cancel and a missed answer limit may have
        // come first.
        if (self->isCancelled() || ! pending->exchange (false))
            return;

        auto replied = std::make_shared<std::atomic<bool>> (false);
        HostedChatEngine::Reply reply = [self, replied] (const juce::var& result)
        {
            // Only the first reply counts, so a handler that replies and then throws cannot
            // overwrite its own result.
            if (replied->exchange (true))
                return;
            {
                const std::lock_guard<std::mutex> lock (self->mutex);
                self->pendingResult = result;
                self->resultReady = true;
            }
            self->wake.notify_all();
        };

        // A refusal goes back as an ordinary result: the handler is not called, but the run
        // continues.
        if (const auto refusal = toolPolicyError (tool, args); ! refusal.isVoid())
            return reply (refusal);

        HostedChatEngine::ToolHandler handler;
        if (auto target = weakSink.lock())
        {
            // Takes a copy under the lock, because cancel() empties the sink's handler, and calls
            // it only after the lock is released.
            const juce::ScopedLock lock (target->lock);
            if (target->active && ! self->isCancelled())
                handler = target->toolHandler;
        }
        if (! handler)
            return reply (toolRefusal ("rack_unavailable"));

        try
        {
            HostedChatEngine::StillWanted stillWanted = [self] { return ! self->isCancelled(); };
            handler (tool, args, reply, std::move (stillWanted));
            handler = nullptr;
        }
        catch (...)
        {
            reply (toolRefusal ("local_tool_failed"));
        }
    });
}
} // namespace morlex
