// The frame every tool runs in: the revision rule, the envelope, the dispatch table and the
// bookkeeping before and after a call that changes the rack.
#include "agent/ToolDispatcher.h"

#include "agent/ActivityLog.h"
#include "agent/ScanJob.h"
#include "agent/ToolArgs.h"
#include "agent/ToolCallSource.h"
#include "catalogue/PluginScanner.h"
#include "measure/capture/ShadowRender.h"
#include "rack/state/SessionState.h"
#include "rack/state/UndoHistory.h"

#include <exception>

namespace morlex
{
namespace
{
bool isHistoryStep (const juce::String& tool) { return tool == "undo" || tool == "redo"; }

juce::var resultMember (const juce::var& answer) { return answer.getProperty ("result", {}); }
} // namespace

ToolDispatcher::ToolDispatcher (RackContext context) : rack (std::move (context))
{
    // The processor always hands over its chain and history; every tool reads them.
    jassert (rack.chain != nullptr && rack.history != nullptr);

    if (rack.shadowRender != nullptr)
        rack.shadowRender->setOnIdle ([this, flag = alive]
        {
            if (flag->load())
                runCaptures();
        });
}

ToolDispatcher::~ToolDispatcher()
{
    scanJob.reset();

    closing = true;
    alive->store (false);
    if (rack.shadowRender != nullptr)
    {
        rack.shadowRender->setOnIdle ({});
        // The running render's completion finds the dispatcher gone and answers its caller.
        if (busy || syncWaiting)
            rack.shadowRender->cancel (closingText);
    }

    while (! captureQueue.empty())
    {
        auto call = std::move (captureQueue.front());
        captureQueue.pop_front();
        call.completion (error (closingText));
    }
}

juce::var ToolDispatcher::ok (const juce::var& result)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", true);
    object->setProperty ("result", result);
    return juce::var (object);
}

juce::var ToolDispatcher::error (const juce::String& message)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", false);
    object->setProperty ("error", message);
    return juce::var (object);
}

bool ToolDispatcher::changesChain (const juce::String& tool, const juce::var& args)
{
    if (tool == "load_plugin" || tool == "load_preset" || tool == "set_params" || tool == "undo" || tool == "redo"
        || tool == "load_rack_preset" || tool == "load_held_slot")
        return true;

    if (tool != "chain_edit")
        return false;

    const auto* object = args.getDynamicObject();
    if (object == nullptr)
        return false;
    for (const auto* member : { "output_gain_db", "pan", "bypass", "unload_slot", "move" })
        if (object->hasProperty (member))
            return true;
    return false;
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
    ++revision;
    chainStateCache.setRevision (revision);
}

juce::var ToolDispatcher::call (const juce::String& tool, const juce::var& givenArgs)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto args = givenArgs.getDynamicObject() != nullptr ? givenArgs : juce::var (new juce::DynamicObject());
    const bool mutating = changesChain (tool, args);

    if (mutating && tool != "load_rack_preset")
    {
        const auto expected = getCounterArg (args, "expect_revision");
        if (expected.kind == CounterArg::Kind::refused)
            return error ("expect_revision must be an integer");
        if (expected.kind == CounterArg::Kind::given && expected.value != revision)
            return error ("stale_revision: the rack changed since you last looked (now revision " + juce::String (revision)
                          + ", you expected " + juce::String (expected.value)
                          + "); call chain_state and take slot numbers from it");
    }

    auto& chain = *rack.chain;
    auto& history = *rack.history;
    const auto savedStep = currentStep;
    currentStep = 0;

    std::vector<RackChain::SlotInfo> beforeList;
    std::uint64_t fingerprintBefore = 0;
    if (mutating)
    {
        if (rack.activity != nullptr)
            beforeList = chain.slotInfos();
        // Parameter changes the plug-ins report during the call are the program's own.
        chain.getManualEdits().endProgramEdit();
        fingerprintBefore = chain.parameterFingerprint();
    }

    auto flag = alive;
    auto answer = dispatch (tool, args);
    if (! flag->load())
        return answer; // a capture call's wait outlived the rack
    const bool succeeded = static_cast<bool> (answer.getProperty ("ok", false));
    const bool applied = tool != "set_params" || resultMember (answer).getProperty ("applied", {}).size() > 0;

    bool tookBefore = false;
    if (mutating && rack.session != nullptr)
    {
        // After a failed project restore the host keeps its saved state until a change succeeds.
        if (succeeded || ! rack.session->savingIsBlocked())
        {
            const ChainSnapshot* given = nullptr;
            if (isHistoryStep (tool) && history.lastRestoreErrors().isEmpty())
                given = history.stepSnapshot();
            const auto token = history.changeToken();
            const auto* baseline = rack.session->rebuild (given);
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
        finishChange (tool, args, answer, beforeList, applied && mutating);

    if (mutating)
    {
        // A call that moved the rack and then failed still moves the revision, so that a
        // caller holding the old one cannot act on a slot that moved.
        if (! succeeded && chain.parameterFingerprint() != fingerprintBefore)
            bumpRevision();

        if (succeeded)
        {
            if (rack.onChanged)
                rack.onChanged();
            if (! tookBefore && applied)
            {
                const auto* stepped = history.stepSnapshot();
                if (isHistoryStep (tool) && history.lastRestoreErrors().isEmpty() && stepped != nullptr)
                    rememberSnapshot (*stepped);
                else
                    rememberBefore();
            }
        }

        chain.getManualEdits().endProgramEdit();
    }

    currentStep = savedStep;
    return answer;
}

void ToolDispatcher::finishChange (const juce::String& tool, const juce::var& args, juce::var& answer,
                                   const std::vector<RackChain::SlotInfo>& beforeList, bool appliedChange)
{
    auto& chain = *rack.chain;
    const bool mutating = changesChain (tool, args);

    if (mutating)
    {
        if (rack.activity != nullptr)
        {
            const auto step = rack.history->contains (currentStep) ? currentStep : 0;
            for (const auto& line : activityLines (tool, args, answer, beforeList))
                rack.activity->add (tool, line.text, line.slot, line.instanceId, toolCallSource(), (std::int64_t) step);
        }

        if (appliedChange)
        {
            chain.getOutputGuard().requestRelease (false);
            chain.getSlotLevels().restart();
            bumpRevision();
        }
    }

    auto* resultObject = resultMember (answer).getDynamicObject();

    if (tool == "set_params" || tool == "load_plugin" || tool == "load_preset")
        if (chain.getOutputGuard().snapshot (juce::Time::currentTimeMillis()).active && resultObject != nullptr)
            resultObject->setProperty ("guard", chain.getOutputGuard().toJson());

    if (! isCaptureMeasure (tool, args) && resultObject != nullptr)
    {
        resultObject->setProperty ("revision", (juce::int64) revision);
        // An embedded chain state was read before the bump; it shows the rack as it is now.
        auto* chainObject = resultObject->getProperty ("chain").getDynamicObject();
        if (chainObject != nullptr && chainObject->hasProperty ("revision"))
            chainObject->setProperty ("revision", (juce::int64) revision);
    }
}

juce::var ToolDispatcher::dispatch (const juce::String& tool, const juce::var& args)
{
    // Slots that leave the chain while the handler runs are parked, so that instance
    // pointers it holds stay valid; the guard goes whichever way the handler ends.
    RackChain::UseGuard guard (*rack.chain);
    try
    {
        return runHandler (tool, args);
    }
    catch (const std::exception& e)
    {
        return error ("tool " + tool + " threw: " + juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        return error ("tool " + tool + " threw an unknown exception");
    }
}

juce::var ToolDispatcher::runHandler (const juce::String& tool, const juce::var& args)
{
    using Handler = juce::var (ToolDispatcher::*) (const juce::var&);
    struct Entry
    {
        const char* name;
        Handler handler; // null: the tool exists but this build does not carry it out
    };

    static const Entry table[] = {
        { "scan_plugins", &ToolDispatcher::scanPlugins },
        { "list_presets", &ToolDispatcher::listPresets },
        { "describe_plugin", &ToolDispatcher::describePlugin },
        { "load_plugin", &ToolDispatcher::loadPlugin },
        { "load_held_slot", &ToolDispatcher::loadHeldSlot },
        { "load_preset", &ToolDispatcher::loadPreset },
        { "audition_presets", &ToolDispatcher::auditionPresets },
        { "get_params", &ToolDispatcher::getParams },
        { "set_params", &ToolDispatcher::setParams },
        { "chain_state", nullptr },
        { "chain_edit", &ToolDispatcher::chainEdit },
        { "measure", &ToolDispatcher::measure },
        { "save_rack_preset", &ToolDispatcher::saveRackPreset },
        { "undo", &ToolDispatcher::undo },
        { "redo", &ToolDispatcher::redo },
        { "list_rack_presets", &ToolDispatcher::listRackPresets },
        { "load_rack_preset", &ToolDispatcher::loadRackPreset },
    };

    for (const auto& entry : table)
    {
        if (tool != entry.name)
            continue;

        if (tool == "chain_state")
        {
            if (auto* object = args.getDynamicObject(); object != nullptr && ! object->getProperties().isEmpty())
                return error ("chain_state is read-only; use chain_edit");
            return ok (chainState());
        }

        if (entry.handler == nullptr)
            return error (tool + " is not available in this build");

        return (this->*entry.handler) (args);
    }

    return error ("unknown tool: " + tool);
}

void ToolDispatcher::callAsync (const juce::String& tool, const juce::var& args, Reply reply, StillWanted stillWanted)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! reply)
        reply = [] (const juce::var&) {};

    if (isCaptureCall (tool, args) && rack.shadowRender != nullptr)
    {
        captureQueue.push_back ({ tool, args, std::move (reply), std::move (stillWanted), rack.clock.counterMs() });
        runCaptures();
        return;
    }

    reply (call (tool, args));
}

void ToolDispatcher::refreshCatalogue()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // While this rack's scan writes the lists, they are its own and need no reload.
    if (rack.catalogue != nullptr && ! (scanJob != nullptr && scanJob->isThreadRunning()))
        rack.catalogue->reloadIfChanged();
}
} // namespace morlex
