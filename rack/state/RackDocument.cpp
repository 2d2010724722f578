/*
 * Rebuilds a rack from its JSON document. applyRackPreset walks the slots in order and turns each
 * into a loaded plug-in, by way of loadSlotFromJson, or into a placeholder that keeps the slot's
 * JSON. The new slots gather in a local list, and the chain takes them over together with gain and
 * pan once the list is complete. A slot that fails adds a line to the result and does not stop the
 * others.
 */
#include "rack/state/RackDocument.h"

#include "rack/state/SlotJson.h"

#include <cmath>

namespace morlex
{
const char* const chainChangedLine = "the chain changed during this call; read chain_state and try again";
const char* const unreadableStateText = "its saved state cannot be decoded; the slot keeps it as it was saved";

namespace
{
constexpr float minGainDb = -60.0f, maxGainDb = 12.0f;

/** A number member, clamped; a value that is not finite is refused with a line and the default used. */
float readClamped (const juce::var& document, const char* key, float low, float high,
                   const char* refusal, juce::StringArray& lines)
{
    const auto value = (double) document.getProperty (key, 0.0);
    // Tested before the clamp: jlimit compares with less-than, which is false for NaN, so a NaN
    // would pass through it unchanged.
    if (! std::isfinite (value))
    {
        lines.add (refusal);
        return 0.0f;
    }
    // As a gain, 20 becomes 12 and -100 becomes -60; a missing key was read as 0, which lies
    // inside both ranges used here.
    return (float) juce::jlimit ((double) low, (double) high, value);
}

/** The installed copy of a saved plug-in, when the chain's locator knows one. */
juce::PluginDescription locate (RackChain& chain, const juce::PluginDescription& saved)
{
    const auto found = chain.locateInstalled (saved);
    if (! found.has_value())
        return saved;

    if (found->fileOrIdentifier != saved.fileOrIdentifier)
        juce::Logger::writeToLog ("[RackPreset] " + saved.name + " was saved at " + saved.fileOrIdentifier
                                  + "; loading it from " + found->fileOrIdentifier);
    return *found;
}
} // namespace

void applyPresetFields (RackChain::Slot& slot, const juce::var& slotJson)
{
    slot.presetName = slotJson.getProperty ("preset_name", juce::String()).toString();
    slot.presetEdited = (bool) slotJson.getProperty ("preset_edited", false);
    slot.bypassed.store ((bool) slotJson.getProperty ("bypassed", false));
}

RackChain::SlotPtr loadSlotFromJson (RackChain& chain,
                                     const juce::PluginDescription& description,
                                     const juce::var& slotJson,
                                     juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // "" stands for a slot saved without a state block; any other text must decode. A slot loaded
    // at its defaults in place of a state that cannot be read would lose that state at the next save.
    const auto stateText = slotJson.getProperty ("state_b64", juce::String()).toString();
    juce::MemoryBlock state;
    if (stateText.isNotEmpty() && ! decodeStateBlock (stateText, state))
    {
        error = unreadableStateText;
        return nullptr;
    }
    // Text that decodes to zero bytes counts as no state, the same as an empty "state_b64".
    const bool hasState = state.getSize() > 0;

    // Follows what rackPresetJson writes: beside a state, "params" holds display texts and
    // "exact_params" the exact values; without a state the exact values are in "params" itself.
    const auto values = slotJson.getProperty (hasState ? "exact_params" : "params", {});

    auto slot = chain.loadPlugin (description, hasState ? &state : nullptr, values.isVoid() ? nullptr : &values, error);
    if (slot != nullptr)
        applyPresetFields (*slot, slotJson);
    return slot;
}

juce::StringArray applyRackPreset (RackChain& chain, const juce::var& document, const std::function<bool()>& stillCurrent)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! document.isObject())
        return { "preset is not an object" };

    juce::StringArray lines, dropped;
    std::vector<RackChain::SlotPtr> built;

    const auto slotsVar = document.getProperty ("slots", {});
    const auto* elements = slotsVar.getArray();
    // Without a slot array the count is 0, and an empty list goes to replaceAll.
    const int count = elements != nullptr ? elements->size() : 0;

    for (int n = 0; n < count; ++n)
    {
        const auto& element = elements->getReference (n);

        juce::PluginDescription description;
        const bool good = descriptionFromSlotJson (element, description);
        if (good)
            description = locate (chain, description);

        // Tested before loading, so a slot over the limit costs no plug-in load. Each earlier
        // element added exactly one slot, placeholder or not, so positions in the document and in
        // the list agree.
        if ((int) built.size() >= RackChain::maxSlots)
        {
            dropped.add (description.name);
            continue;
        }

        const auto prefix = "slot " + juce::String (n) + " (" + description.name + "): ";
        RackChain::SlotPtr slot;

        // Reports the problem and keeps a copy of the slot's JSON, so that the placeholder shares
        // no objects with the document. The held flag is true just for a load veto, not for a bad
        // description or a failed load.
        const auto placeholder = [&] (const juce::String& text, bool held)
        {
            lines.add (prefix + text);
            return chain.makePlaceholder (description, element.clone(), text, held);
        };

        if (! good)
        {
            slot = placeholder ("bad plugin description", false);
        }
        else if (const auto veto = chain.loadVeto (description); veto.isNotEmpty())
        {
            slot = placeholder (veto, true);
        }
        else
        {
            juce::String error;
            slot = loadSlotFromJson (chain, description, element, error);
            if (slot == nullptr)
                slot = placeholder (error, false);
        }

        // A loaded slot has its labels already; this step gives them to placeholders as well.
        applyPresetFields (*slot, element);
        built.push_back (std::move (slot));
    }

    if (! dropped.isEmpty())
        lines.add ("slots after 16 were dropped: " + dropped.joinIntoString (", "));

    // Asked after the slow part, the loading, and before the first change to the chain. The slots
    // built so far are released, and their problem lines give way to the single one.
    if (stillCurrent && ! stillCurrent())
        return { chainChangedLine };

    const float gain = readClamped (document, "output_gain_db", minGainDb, maxGainDb,
                                    "output_gain_db is not a finite number; 0 dB used", lines);
    const float pan = readClamped (document, "pan", -1.0f, 1.0f, "pan is not a finite number; centre used", lines);

    chain.replaceAll (std::move (built));
    chain.setOutputGainDb (gain);
    chain.setOutputPan (pan);
    return lines;
}
} // namespace morlex
