/*
 * Turns the live chain into a preset document and saves it under a name. rackPresetJson asks each
 * plug-in for its state and values, and saveRackPreset checks the name, serialises that document,
 * parses the text again and passes it to the atomic writer. Writing comes last, so a refusal on
 * the way leaves an existing file as it was.
 */
#include "rack/state/RackPresets.h"

#include "catalogue/ParamAccess.h"
#include "rack/state/ChainSnapshot.h"
#include "platform/JsonLimits.h"
#include "rack/chain/RackChain.h"
#include "rack/state/SlotJson.h"

namespace morlex
{
namespace
{
/** The current display text of every parameter, keyed by name; a repeated name keeps its first place and its last text. */
juce::var displayTexts (juce::AudioPluginInstance& instance, const ParamAccess::ValueStrings* cache)
{
    auto* texts = new juce::DynamicObject();
    for (const auto& info : ParamAccess::describeAll (instance, cache))
        texts->setProperty (info.name, info.text);
    return juce::var (texts);
}
} // namespace

juce::var rackPresetJson (RackChain& chain, const juce::String& name)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const RackChain::UseGuard guard (chain);
    juce::Array<juce::var> slots;

    for (const auto& info : chain.slotInfos())
    {
        if (info.placeholder)
        {
            // A placeholder has no plug-in to ask, so its held JSON goes out again as a copy.
            slots.add (info.heldSlotJson.clone());
            continue;
        }

        auto* instance = chain.processorAt (info.index);
        if (instance == nullptr)
            continue;

        juce::MemoryBlock state;
        instance->getStateInformation (state);

        const auto exact = ParamAccess::exactValuesJson (*instance);
        const bool empty = state.getSize() == 0;
        SlotJsonParts parts;
        parts.presetName = info.presetName;
        parts.presetEdited = info.presetEdited;
        parts.bypassed = info.bypassed;
        parts.state = &state;
        // loadSlotFromJson applies "params" when a slot has no state, so they must be exact then.
        // Beside a state they are display texts, and the exact values go into a part of their own.
        parts.params = empty ? exact : displayTexts (*instance, chain.valueCacheAt (info.index));
        if (! empty)
            parts.exactParams = exact;
        slots.add (rackSlotToJson (info.description, parts));
    }

    auto* top = new juce::DynamicObject();
    top->setProperty ("version", 1);
    top->setProperty ("name", name);
    top->setProperty ("output_gain_db", (double) chain.getOutputGainDb());
    top->setProperty ("pan", (double) chain.getOutputPan());
    top->setProperty ("slots", slots);
    // Replaces the value set above but keeps its place as the first member; nine slots, for
    // instance, give version 2.
    top->setProperty ("version", rackDocumentVersion (slots.size()));
    return juce::var (top);
}

juce::String saveRackPreset (RackChain& chain, const juce::String& name, juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD

    error = rackPresetNameRefusal (name);
    if (error.isNotEmpty())
        return {};
    // rackPresetFile returns an invalid file both for a missing folder and for a name with no
    // legal character, such as ":/" or an empty one. Sorting out the name here leaves the folder
    // as the cause in the next test.
    if (rackPresetFolder() != juce::File() && juce::File::createLegalFileName (name).isEmpty())
    {
        error = "rack preset name \"" + name + "\" has no characters that a file name can hold; choose another name";
        return {};
    }

    const auto file = rackPresetFile (name);
    if (file == juce::File())
    {
        error = "no rack preset directory";
        return {};
    }

    // Comes before serialising, so a name that clashes is refused without asking the plug-ins for
    // their states.
    error = rackPresetClash (name);
    if (error.isNotEmpty())
        return {};

    const auto text = juce::JSON::toString (rackPresetJson (chain, name), false, 15);

    // Checked as the reader will check it, before anything is written.
    juce::var parsed;
    if (parseJsonLimited (text, parsed).failed() || ! parsed["slots"].isArray())
    {
        error = "rack preset \"" + name + "\" did not serialise to a valid preset";
        return {};
    }

    error = writeRackPresetAtomically (file, text);
    return error.isEmpty() ? file.getFullPathName() : juce::String();
}

} // namespace morlex
