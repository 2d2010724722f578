// The frame every tool runs in: the revision rule, the envelope, the routing to the tools and
// the bookkeeping before and after a call that changes the rack.
#include "agent/ToolDispatcher.h"

#include "agent/ActivityLines.h"
#include "agent/ArgumentBounds.h"
#include "agent/ActivityLog.h"
#include "agent/ChainStateJson.h"
#include "agent/ToolArgs.h"
#include "agent/ToolCallSource.h"
#include "agent/ToolResult.h"
#include "agent/ToolTable.h"
#include "agent/tools/CaptureQueue.h"
#include "agent/tools/DescribePlugin.h"
#include "agent/tools/MeasureTool.h"
#include "agent/tools/ScanPlugins.h"
#include "catalogue/PluginCalls.h"
#include "catalogue/PluginScanner.h"
#include "platform/JsonKeys.h"
#include "rack/state/SessionState.h"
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
        case Capture::ofCapture: return tools::measuresCapture (args);
        case Capture::unstoredProbe: return describer->needsRender (args);
    }
    return false;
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
    const bool mutating = row != nullptr && row->change (args) != RackChange::none;

    // A plug-in that runs the message loop while a change is made (in its release, its
    // destructor, a restore) lets other callers in before the revision rises: no second
    // change may start on a rack that is still moving.
    if (mutating && changing)
        return ToolResult::error (busyText);

    if (mutating && row->revision == Revision::checked)
    {
        const auto expected = getCounterArg (args, "expect_revision");
        if (expected.kind == CounterArg::Kind::refused)
            return ToolResult::error ("expect_revision must be an integer");
        if (expected.kind == CounterArg::Kind::given && expected.value != rackRevision)
            return ToolResult::error ("stale_revision: the rack changed since you last looked (now revision "
                                      + juce::String (rackRevision) + ", you expected " + juce::String (expected.value)
                                      + "); call chain_state and take slot numbers from it");
    }

    auto& chain = *rackContext.chain;
    auto& history = *rackContext.history;
    const auto savedStep = currentStep;
    currentStep = 0;

    std::vector<RackChain::SlotInfo> beforeList;
    std::uint64_t fingerprintBefore = 0;
    if (mutating)
    {
        if (rackContext.activity != nullptr)
            beforeList = chain.slotInfos();
        // Parameter changes the plug-ins report during the call are the program's own.
        chain.getManualEdits().endProgramEdit();
        fingerprintBefore = chain.parameterFingerprint();
    }

    // A capture call's wait may outlive the rack: the capture queue's flag tells.
    const auto alive = captures->aliveFlag();
    const bool wasChanging = changing;
    changing = wasChanging || mutating;
    auto answer = dispatch (tool, args);
    if (! alive->load())
        return answer;
    const bool succeeded = ToolResult::isOk (answer);
    const bool applied = row == nullptr || row->appliedNothing == nullptr || ! row->appliedNothing (resultMember (answer));

    // A change that failed having changed nothing (its plug-in threw before a value moved)
    // leaves no step behind, and the redo list as it was.
    const bool failedAfterMoving = mutating && ! succeeded && chain.parameterFingerprint() != fingerprintBefore;
    if (mutating && ! succeeded && ! failedAfterMoving)
        history.remove (currentStep);

    const bool stepsHistory = mutating && row->change (args) == RackChange::steps;
    bool tookBefore = false;
    if (mutating && rackContext.session != nullptr)
    {
        // After a failed project restore the host keeps its saved state until a change succeeds.
        if (succeeded || ! rackContext.session->savingIsBlocked())
        {
            const ChainSnapshot* given = nullptr;
            if (stepsHistory && history.lastRestoreErrors().isEmpty())
                given = history.stepSnapshot();
            const auto token = history.changeToken();
            const auto* baseline = rackContext.session->rebuild (given);
            if (succeeded && applied && baseline != nullptr)
            {
                before.snapshot = *baseline;
                before.token = token;
                before.held = true;
                tookBefore = true;
            }
        }
    }

    if (succeeded)
        finishChange (*row, tool, args, answer, beforeList, mutating, applied && mutating);

    if (mutating)
    {
        // A call that moved the rack and then failed still moves the revision, so that a
        // caller holding the old one cannot act on a slot that moved.
        if (failedAfterMoving)
            bumpRevision();

        if (succeeded)
        {
            if (rackContext.onChanged)
                rackContext.onChanged();
            if (! tookBefore && applied)
            {
                const auto* stepped = history.stepSnapshot();
                if (stepsHistory && history.lastRestoreErrors().isEmpty() && stepped != nullptr)
                    rememberSnapshot (*stepped);
                else
                    rememberBefore();
            }
        }

        chain.getManualEdits().endProgramEdit();
    }

    changing = wasChanging;
    currentStep = savedStep;
    return answer;
}

void ToolDispatcher::finishChange (const ToolRow& row, const juce::String& tool, const juce::var& args, juce::var& answer,
                                   const std::vector<RackChain::SlotInfo>& beforeList, bool mutating, bool appliedChange)
{
    auto& chain = *rackContext.chain;

    if (mutating)
    {
        if (rackContext.activity != nullptr)
        {
            const auto step = rackContext.history->contains (currentStep) ? currentStep : 0;
            for (const auto& line : activityLines (chain, tool, args, answer, beforeList))
                rackContext.activity->add (tool, line.text, line.slot, line.instanceId, toolCallSource(), (std::int64_t) step);
        }

        if (appliedChange)
        {
            chain.getOutputGuard().requestRelease (false);
            chain.getSlotLevels().restart();
            bumpRevision();
        }
    }

    const auto& keys = CallKeys::get();
    auto* resultObject = resultMember (answer).getDynamicObject();

    if (row.guard == Guard::reported)
        if (chain.getOutputGuard().snapshot (juce::Time::currentTimeMillis()).active && resultObject != nullptr)
            resultObject->setProperty (keys.guard, chain.getOutputGuard().toJson());

    if (! (row.capture == Capture::ofCapture && tools::measuresCapture (args)) && resultObject != nullptr)
    {
        resultObject->setProperty (keys.revision, (juce::int64) rackRevision);
        // An embedded chain state was read before the bump; it shows the rack as it is now.
        auto* chainObject = resultObject->getProperty (keys.chain).getDynamicObject();
        if (chainObject != nullptr && chainObject->hasProperty (keys.revision))
            chainObject->setProperty (keys.revision, (juce::int64) rackRevision);
    }
}

juce::var ToolDispatcher::dispatch (const juce::String& tool, const juce::var& args)
{
    // Slots that leave the chain while the tool runs are parked, so that instance pointers it
    // holds stay valid; the guard goes whichever way the tool ends.
    RackChain::UseGuard guard (*rackContext.chain);
    juce::var answer;
    if (const auto thrown = callCatching ([&] { answer = route (tool, args); }))
        return ToolResult::threw (tool, *thrown);
    return answer;
}

juce::var ToolDispatcher::route (const juce::String& tool, const juce::var& args)
{
    if (const auto* row = findTool (tool))
        return row->run (*kit, args);
    return ToolResult::error ("unknown tool: " + tool);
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

void ToolDispatcher::refreshCatalogue()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // While this rack's scan writes the lists, they are its own and need no reload.
    if (rackContext.catalogue != nullptr && ! scans->isScanning())
        rackContext.catalogue->reloadIfChanged();
}

juce::var ToolDispatcher::scanProgress() const { return scans->progress(); }

juce::var ToolDispatcher::scanState() const { return scans->state(); }
} // namespace morlex
