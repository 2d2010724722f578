// The frame every tool runs in: the route to the tool's row, the revision rule and the envelope.
#include "agent/ToolDispatcher.h"

#include "agent/ArgumentBounds.h"
#include "agent/ChainStateJson.h"
#include "agent/ToolArgs.h"
#include "agent/ToolResult.h"
#include "agent/ToolTable.h"
#include "agent/tools/CaptureQueue.h"
#include "agent/tools/DescribePlugin.h"
#include "agent/tools/MeasureTool.h"
#include "agent/tools/ScanPlugins.h"
#include "catalogue/PluginCalls.h"
#include "platform/JsonKeys.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
namespace
{
/** Members every call reads or writes, looked up once rather than in the process-wide string
    pool on each call, under a lock that the hub's and the page's threads take too. */
struct CallKeys
{
    const juce::Identifier revision { "revision" }, chain { "chain" }, guard { "guard" };

    static const CallKeys& get()
    {
        static const CallKeys keys;
        return keys;
    }
};

juce::var resultMember (const juce::var& answer) { return answer.getProperty (JsonKeys::get().result, {}); }
} // namespace

ToolDispatcher::ToolDispatcher (RackContext context) : rackContext (std::move (context))
{
    // The processor always hands over its chain and history; every tool reads them.
    jassert (rackContext.chain != nullptr && rackContext.history != nullptr);

    captures = std::make_unique<CaptureQueue> (asFrame());
    describer = std::make_unique<DescribePlugin> (asFrame(), lookup, *captures);
    scans = std::make_unique<ScanPlugins> (rackContext);
    kit = std::make_unique<ToolKit> (ToolKit { asFrame(), lookup, *captures, *describer, *scans });
}

ToolDispatcher::~ToolDispatcher()
{
    kit.reset();
    scans.reset();
    // Whatever waits for the renderer is answered, and nothing that completes later finds a
    // tool of this rack, before the tools go.
    captures->close();
    describer.reset();
    captures.reset();
}

bool ToolDispatcher::isCaptureCall (const juce::String& tool, const juce::var& args) const
{
    const auto* row = findTool (tool);
    if (row == nullptr)
        return false;
    switch (row->capture)
    {
        case Capture::never: return false;
        case Capture::always: return true;
        case Capture::ofCapture: return isCaptureMeasure (tool, args);
        case Capture::unstoredProbe: return describer->needsRender (args);
    }
    return false;
}

bool ToolDispatcher::changesChain (const juce::String& tool, const juce::var& args)
{
    return rackChangeOf (tool, args) != RackChange::none;
}

bool ToolDispatcher::isCaptureMeasure (const juce::String& tool, const juce::var& args)
{
    if (tool != "measure")
        return false;
    const auto* object = args.getDynamicObject();
    if (object == nullptr)
        return false;
    const auto& of = object->getProperty ("of");
    return of.isString() && of.toString().trim().toLowerCase() == "capture";
}

void ToolDispatcher::bumpRevision()
{
    ++rackRevision;
    chainStateCache.setRevision (rackRevision);
}

juce::var ToolDispatcher::call (const juce::String& tool, const juce::var& givenArgs)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto args = givenArgs.getDynamicObject() != nullptr ? givenArgs : juce::var (new juce::DynamicObject());
    if (const auto refused = ArgumentBounds::refusal (args); refused.isNotEmpty())
        return ToolResult::error (refused);
    const auto* row = findTool (tool);
    const bool mutating = changesChain (tool, args);

    // A plug-in that runs the message loop while a change is made (in its release, its
    // destructor, a restore) lets other callers in before the revision rises: no second
    // change may start on a rack that is still moving.
    if (mutating && flags.changing)
        return ToolResult::error (busyText);
    if (mutating && row->revision == Revision::checked)
        if (const auto refused = revisionRefusal (args); refused.isNotEmpty())
            return ToolResult::error (refused);

    ChangeStep step (rackContext, flags, mutating ? ChangeStep::Kind::changesRack : ChangeStep::Kind::reads);
    // A capture call's wait may outlive the rack: the capture queue's flag tells.
    const auto alive = captures->aliveFlag();
    auto answer = dispatch (row, tool, args);
    if (! alive->load())
    {
        step.abandon();
        return answer;
    }

    const bool succeeded = ToolResult::isOk (answer);
    if (! mutating)
    {
        if (succeeded)
            envelope (*row, args, answer);
        return answer;
    }

    const bool applied = succeeded && (row->appliedNothing == nullptr || ! row->appliedNothing (resultMember (answer)));
    const bool steppedHistory = row->change (args) == RackChange::steps;
    const bool failedAfterMoving = step.settle (succeeded);
    const bool tookBefore = before.followProject (succeeded, applied, steppedHistory);

    if (succeeded)
        finishChange (*row, tool, args, answer, step, applied);

    // A call that moved the rack and then failed still moves the revision, so that a caller
    // holding the old one cannot act on a slot that moved.
    if (failedAfterMoving)
        bumpRevision();

    if (succeeded)
    {
        if (rackContext.onChanged)
            rackContext.onChanged();
        if (! tookBefore && applied)
            before.rememberAfter (steppedHistory);
    }
    return answer;
}

juce::String ToolDispatcher::revisionRefusal (const juce::var& args) const
{
    const auto expected = getCounterArg (args, "expect_revision");
    if (expected.kind == CounterArg::Kind::refused)
        return "expect_revision must be an integer";
    if (expected.kind == CounterArg::Kind::given && expected.value != rackRevision)
        return "stale_revision: the rack changed since you last looked (now revision " + juce::String (rackRevision)
               + ", you expected " + juce::String (expected.value) + "); call chain_state and take slot numbers from it";
    return {};
}

void ToolDispatcher::finishChange (const ToolRow& row, const juce::String& tool, const juce::var& args, juce::var& answer,
                                   const ChangeStep& step, bool applied)
{
    step.writeActivity (tool, args, answer);
    if (applied)
    {
        auto& chain = *rackContext.chain;
        chain.getOutputGuard().requestRelease (false);
        chain.getSlotLevels().restart();
        bumpRevision();
    }
    envelope (row, args, answer);
}

void ToolDispatcher::envelope (const ToolRow& row, const juce::var& args, juce::var& answer) const
{
    const auto& keys = CallKeys::get();
    auto* resultObject = resultMember (answer).getDynamicObject();

    auto& guard = rackContext.chain->getOutputGuard();
    if (row.guard == Guard::reported)
        if (guard.snapshot (juce::Time::currentTimeMillis()).active && resultObject != nullptr)
            resultObject->setProperty (keys.guard, guard.toJson());
    if (resultObject == nullptr)
        return;

    // A measure of the capture carries the revision its capture was cut at.
    if (row.capture == Capture::ofCapture && isCaptureMeasure (row.name, args))
        return;
    resultObject->setProperty (keys.revision, (juce::int64) rackRevision);
    // An embedded chain state was read before the bump; it shows the rack as it is now.
    auto* chainObject = resultObject->getProperty (keys.chain).getDynamicObject();
    if (chainObject != nullptr && chainObject->hasProperty (keys.revision))
        chainObject->setProperty (keys.revision, (juce::int64) rackRevision);
}

juce::var ToolDispatcher::dispatch (const ToolRow* row, const juce::String& tool, const juce::var& args)
{
    // Slots that leave the chain while the tool runs are parked, so that instance pointers it
    // holds stay valid; the guard goes whichever way the tool ends.
    RackChain::UseGuard guard (*rackContext.chain);
    if (row == nullptr)
        return ToolResult::error ("unknown tool: " + tool);
    juce::var answer;
    if (const auto thrown = callCatching ([&] { answer = row->run (*kit, args); }))
        return ToolResult::threw (tool, *thrown);
    return answer;
}

std::uint64_t ToolDispatcher::beginStep (const juce::String& label)
{
    flags.currentStep = before.openStep (label);
    return flags.currentStep;
}

bool ToolDispatcher::stepStillValid (std::uint64_t step, const std::vector<std::uint64_t>& instanceIds) const
{
    if (step == 0 || ! rackContext.history->contains (step))
        return false;
    for (const auto id : instanceIds)
        if (id != 0 && rackContext.chain->indexOfInstance (id) < 0)
            return false;
    return true;
}

void ToolDispatcher::callAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! reply)
        reply = [] (const juce::var&) {};

    if (isCaptureCall (tool, args) && captures->canRender())
    {
        if (const auto refused = ArgumentBounds::refusal (args); refused.isNotEmpty())
        {
            reply (ToolResult::error (refused));
            return;
        }
        captures->enqueue (tool, args, std::move (reply), std::move (stillWanted));
        return;
    }

    reply (call (tool, args));
}

juce::var ToolDispatcher::chainState()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto inputs = readChainStateInputs (rackContext, rackRevision);

    // Callers add members to their answer (the dispatcher adds revision and guard), so each
    // one gets its own copy and the cache never changes under another reader.
    if (const auto* cached = chainStateCache.find (inputs))
        return cached->clone();

    auto built = buildChainState (rackContext, inputs);
    chainStateCache.store (inputs, built);
    return built.clone();
}
} // namespace morlex
