#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/**
    The slot JSON: the one object by which the project state, snapshots and rack preset
    files carry a hosted plug-in (its description, labels, bypass flag, state block and
    parameter values). Members are written in a fixed order:
    "plugin", "preset_name", ["preset_edited"], "bypassed", ["params"], ["exact_params"], "state_b64".
    Pure functions; any thread. Reading a slot into a chain is RackDocument's.
*/
namespace morlex
{
/** What a slot JSON object carries beside the description; every member may be left out. */
struct SlotJsonParts final
{
    juce::String presetName;
    bool presetEdited = false;
    bool bypassed = false;
    /** Null writes "" as "state_b64". */
    const juce::MemoryBlock* state = nullptr;
    /** Written only when it is an object. */
    juce::var params;
    /** Written only when it is an object. */
    juce::var exactParams;
};

/**
    A new slot JSON object. "params" and "exact_params" are written only when the value given
    is an object; "state_b64" is the block's base-64 text form, "" when state is null; the
    "preset_edited" key appears only when the flag is set. Pure.
*/
juce::var rackSlotToJson (const juce::PluginDescription& description, const SlotJsonParts& parts = {});

/** The description as slot JSON carries it: the framework's plug-in XML on one line. Pure. */
juce::String pluginDescriptionText (const juce::PluginDescription& description);

/**
    Reads the "plugin" member. False when it is empty, not XML within the parse limits or
    not a plug-in description; the description is then empty but for its name,
    "unknown plugin". Pure; anything that is not an object reads as every member missing.
*/
bool descriptionFromSlotJson (const juce::var& slotJson, juce::PluginDescription& description);

/**
    A state block in the framework's base-64 text form (the byte count, ".", then 6 bits at a
    time from the least significant bit up), exactly as MemoryBlock::toBase64Encoding writes
    it, at a fraction of its cost: project states carry megabytes of it.
*/
juce::String encodeStateBlock (const juce::MemoryBlock& block);

/**
    Decodes a state block's base-64 text form. Fails without a ".", when the byte count before
    it is not a plain decimal number, or when the text after it is too short to carry that
    many bytes, so that a damaged document cannot make the decoder reserve memory it never fills.
*/
bool decodeStateBlock (const juce::String& text, juce::MemoryBlock& block);
} // namespace morlex
