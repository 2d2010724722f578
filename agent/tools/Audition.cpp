// audition_presets: up to four presets of one slot heard on the capture through the renderer's
// copy of the chain, each against the chain as it is. The live rack is never touched.
#include "agent/tools/CaptureQueue.h"

#include "agent/HeldSlotNote.h"
#include "agent/ToolArgs.h"
#include "agent/ToolFrame.h"
#include "agent/ToolResult.h"
#include "agent/tools/AuditionFigures.h"
#include "catalogue/PresetListing.h"
#include "catalogue/PresetLoading.h"
#include "catalogue/PluginCalls.h"
#include "rack/chain/RackChain.h"

namespace morlex
{
namespace
{
const char* const rackChangedText = "the rack changed while its presets were heard; call chain_state and audition again";
const char* const auditionNote =
    "Heard on the capture through the whole chain with only this slot's preset changed; the rack itself is unchanged.";
} // namespace

// Prepares the preset at index: entry becomes its result object and the return value is the hook
// that loads it into the renderer's copy. An empty hook means there is nothing to render because
// entry already holds the error; the caller then adds the entry and advances index itself, which
// this const method doesn't do.
ShadowRender::OverrideHook CaptureQueue::Audition::nextPreset (juce::var& entry) const
{
    const auto name = index < names.size() ? names.getReference (index) : juce::var();
    auto* object = new juce::DynamicObject();
    object->setProperty ("preset", name);
    entry = juce::var (object);

    const auto wanted = name.toString();
    for (const auto& preset : presets)
    {
        // A preset answers to its bare name or to category/name, in any case: "bass/deep" finds
        // Deep in the category Bass. The first match decides, so the longer form is the way to
        // reach the second of two presets that share a name.
        const bool matches = preset.name.equalsIgnoreCase (wanted)
                             || (preset.category.isNotEmpty() && (preset.category + "/" + preset.name).equalsIgnoreCase (wanted));
        if (! matches)
            continue;
        if (! preset.loadable)
        {
            object->setProperty ("error", "not loadable");
            return {};
        }
        // Slot and preset are captured by value, since the hook runs after this method has
        // returned. It works on the chain it is handed, not on the live one.
        return [slotIndex = slot, preset] (RackChain& copy) -> juce::String
        {
            auto* instance = copy.processorAt (slotIndex);
            if (instance == nullptr)
                return "the copy has no plugin in slot " + juce::String (slotIndex);
            juce::String loadError;
            // Loading runs plug-in code, which may throw; the exception becomes an error text here
            // and doesn't travel into the renderer.
            if (const auto thrown = callCatching ([&] { loadError = morlex::loadPreset (*instance, preset); }))
                return withThrowText ("the plugin threw while its preset was loaded", *thrown);
            return loadError;
        };
    }
    object->setProperty ("error", "no such preset");
    return {};
}

// Closes the entry of one rendered preset, with figures for a measurement or with the error text
// otherwise. Both ways it is added and index moves on, so the results keep the order of the names
// and a failed preset still has its entry.
void CaptureQueue::Audition::addResult (juce::var& entry, const juce::var& measurement, const juce::String& errorText)
{
    if (auto* object = entry.getDynamicObject())
    {
        if (measurement.isObject())
        {
            // Compares with base, so the plain chain must have been rendered before any preset.
            object->setProperty ("against_now", auditionFigures (measurement, base));
            if (measurement.hasProperty ("guard"))
                object->setProperty ("guard", measurement.getProperty ("guard", {}));
        }
        else
            object->setProperty ("error", errorText);
    }
    results.add (entry);
    ++index;
}

juce::var CaptureQueue::Audition::toJson() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("slot", slot);
    object->setProperty ("plugin", plugin);
    // The top level describes the base render; a preset's own guard state is in its entry.
    object->setProperty ("rendered_s", base.getProperty ("rendered_s", {}));
    if (base.hasProperty ("guard"))
        object->setProperty ("guard", base.getProperty ("guard", {}));
    object->setProperty ("presets", results);
    object->setProperty ("note", auditionNote);
    return juce::var (object);
}

// Checks the arguments and fills the audition with the slot, its presets and the capture request.
// A void return means it may go ahead; anything else is the refusal to answer.
juce::var CaptureQueue::prepareAudition (const juce::var& args, Audition& audition)
{
    auto& chain = *rack.chain;
    int slot = -1;
    if (! getIntArg (args, "slot", slot) || slot < 0)
        return ToolResult::error ("slot is required and must be 0 or greater");
    // Asked before the look at the processor, so that a held slot is answered with its own note
    // and not with the general "no plugin" text.
    if (const auto note = heldSlotNote (*rack.chain, slot); note.isNotEmpty())
        return ToolResult::error (note);
    auto* instance = chain.processorAt (slot);
    if (instance == nullptr)
        return ToolResult::error ("no plugin in slot " + juce::String (slot));
    if (rack.shadowRender == nullptr)
        return ToolResult::error ("this rack cannot render its capture");
    const auto* names = args.getProperty ("presets", {}).getArray();
    if (names == nullptr || names->isEmpty() || names->size() > 4)
        return ToolResult::error ("presets takes 1 to 4 preset names");

    for (const auto& info : chain.slotInfos())
        if (info.index == slot)
        {
            audition.slot = slot;
            // The slot number alone can't show that another plug-in has taken the place, so the
            // instance's id is kept for the check before each render in continueAudition.
            audition.instanceId = info.instanceId;
            audition.plugin = info.description.name;
            if (const auto thrown = callCatching ([&] { audition.presets = morlex::listPresets (*instance, info.description); }))
                return ToolResult::threw ("audition_presets", *thrown);
        }
    audition.names = *names;

    // The capture gets arguments of its own: source and classification are fixed here, and of the
    // caller's members only seconds and capture_id are passed on.
    auto* captureArgs = new juce::DynamicObject();
    captureArgs->setProperty ("of", "capture");
    captureArgs->setProperty ("classify", false);
    for (const auto* member : { "seconds", "capture_id" })
        if (args.hasProperty (member))
            captureArgs->setProperty (member, args.getProperty (member, {}));
    return prepareCapture (juce::var (captureArgs), audition.request);
}

// Starts the next render of a queued audition. True means the caller must leave it alone, as a
// render is under way or completion has been called; false means answer is filled and the caller
// has to finish the job. The loop passes over presets that can't be rendered until one starts or
// the names run out.
bool CaptureQueue::continueAudition (std::shared_ptr<Audition> audition, Reply completion, StillWanted stillWanted,
                                       juce::var& answer)
{
    auto& chain = *rack.chain;
    for (;;)
    {
        // The live rack can change between two renders, so slot number and instance id are both
        // compared again on each round.
        bool slotStillThere = false;
        for (const auto& info : chain.slotInfos())
            if (info.index == audition->slot && info.instanceId == audition->instanceId)
                slotStillThere = true;
        if (! slotStillThere)
        {
            answer = ToolResult::error (rackChangedText);
            return false;
        }

        // Until base holds a report, the render to start is that of the unchanged chain, with an
        // empty loader.
        const bool forPreset = audition->base.isObject();
        juce::var entry;
        ShadowRender::OverrideHook loader;
        if (forPreset)
        {
            if (audition->index >= audition->names.size())
            {
                answer = ToolResult::ok (audition->toJson());
                return false;
            }
            loader = audition->nextPreset (entry);
            if (! loader)
            {
                audition->results.add (entry);
                ++audition->index;
                continue;
            }
        }

        chain.getManualEdits().endProgramEdit();
        // The callback can come when this queue is gone, so it holds its own copy of the flag and
        // reads that before it touches any member.
        auto flag = alive;
        juce::String errorText;
        auto rendered = [this, flag, audition, entry, forPreset, completion, stillWanted] (const juce::var& result,
                                                                                           const juce::String& text)
        {
            if (! flag->load())
            {
                completion (cancelledResult (text));
                return;
            }
            auditionRendered (audition, entry, forPreset, completion, stillWanted, result, text);
        };
        const bool started = rack.shadowRender->start (chain, audition->request.clip, std::move (rendered), errorText,
                                                       stillWanted, {}, loader);
        // The queue may have ended during start itself, and from here on only locals and
        // parameters are used. If the render did start, its callback replies; if not, completion
        // is called here, so the caller isn't left without an answer.
        if (! flag->load())
        {
            if (! started)
                completion (cancelledResult (errorText));
            return true;
        }
        chain.getManualEdits().endProgramEdit();
        if (started)
            return true;

        // Without the base there is nothing to compare with, so its failure ends the audition. A
        // preset that fails to start only gets an error entry, and the loop goes on to the next.
        if (! forPreset || errorText == closingText)
        {
            // A closing rack answers every call with the same text, whichever render it refused.
            answer = ToolResult::error (errorText == closingText ? errorText : "could not render the capture: " + errorText);
            return false;
        }
        audition->addResult (entry, {}, errorText);
    }
}

// Takes in one finished render, as the base or as a preset's entry, and then has continueAudition
// start the next. Callback and continueAudition thus take turns until an answer stands.
void CaptureQueue::auditionRendered (std::shared_ptr<Audition> audition, juce::var entry, bool forPreset, Reply completion,
                                       StillWanted stillWanted, const juce::var& result, const juce::String& errorText)
{
    auto flag = alive;
    juce::var answer;
    // These two texts end the whole audition, whichever render they came from.
    if (errorText == nobodyWaitingText || errorText == closingText)
        answer = ToolResult::error (errorText);
    else if (forPreset)
        audition->addResult (entry, result, errorText);
    else if (result.isObject())
        audition->base = result;
    else
        answer = ToolResult::error ("could not render the capture: " + errorText);

    // A void answer means no error so far. continueAudition may fill it, with the finished results
    // or an error, and return false, and the code below then delivers it.
    if (answer.isVoid() && continueAudition (audition, completion, stillWanted, answer))
        return;
    if (! flag->load())
        return;

    // The renderer's copy keeps its plug-ins: the slot a preset was loaded into is put back
    // by the live slot's state before the next capture renders.
    rack.chain->getManualEdits().endProgramEdit();
    finishJob (answer, completion);
}

// The audition within a single call: it returns the finished answer, where continueAudition works
// through callbacks.
juce::var CaptureQueue::auditionNow (const juce::var& args)
{
    auto audition = std::make_shared<Audition>();
    if (auto refused = prepareAudition (args, *audition); ! refused.isVoid())
        return refused;
    return renderAudition (*audition);
}

// Renders the base and then each preset, waiting for each in turn. For the names A, an unknown one
// and C it makes three renders, base, A and C; the unknown name gets its error entry without one.
juce::var CaptureQueue::renderAudition (Audition& audition)
{
    auto flag = alive;
    bool gone = false;
    juce::String errorText;
    audition.base = renderNow (audition.request.clip, {}, errorText, gone);
    // Checked after each wait and before any other use of the queue, which may have ended
    // meanwhile.
    if (gone || ! flag->load())
        return cancelledResult (errorText);
    if (! audition.base.isObject())
        return ToolResult::error ("could not render the capture: " + errorText);

    while (audition.index < audition.names.size())
    {
        juce::var entry;
        auto loader = audition.nextPreset (entry);
        if (! loader)
        {
            audition.results.add (entry);
            ++audition.index;
            continue;
        }
        // Cleared so that the text of one preset's failure can't end up in the next one's entry.
        errorText.clear();
        const auto measured = renderNow (audition.request.clip, loader, errorText, gone);
        if (gone || ! flag->load())
            return cancelledResult (errorText);
        if (errorText == closingText)
            return ToolResult::error (errorText);
        audition.addResult (entry, measured, errorText);
    }
    return ToolResult::ok (audition.toJson());
}
} // namespace morlex
