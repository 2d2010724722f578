#pragma once

#include "catalogue/ParamAccess.h"
#include "rack/chain/RackChain.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace morlex
{
/**
    The saved form of the whole rack: output gain, pan and, per slot, the plug-in's
    description, labels, bypass flag, state bytes and exact parameter values. Undo keeps one
    per step, the project state keeps one as its baseline, the tools keep the state before a
    change as one and the capture renderer copies the live chain through one.

    A value type. State blocks and exact values are immutable once made and shared between
    snapshots: copying a snapshot never copies their bytes, a capture reuses the blocks of its
    base that did not change, and a restore leaves alone the plug-ins whose block and values
    are the very ones it is told are current. Message thread only: every operation reads the
    chain or calls into hosted plug-ins, and what a plug-in throws passes to the caller.
*/
struct ChainSnapshot
{
    using SharedBlock = std::shared_ptr<const juce::MemoryBlock>;

    struct Slot
    {
        std::uint64_t instanceId = 0;
        juce::PluginDescription description;
        juce::String presetName;
        bool presetEdited = false;
        bool bypassed = false;
        SharedBlock stateBlock;                   // none for a placeholder
        ParamAccess::ExactValues::Shared exactValues; // none for a placeholder
        juce::var heldSlotJson;                   // a placeholder's kept slot JSON
        juce::String placeholderText;
        bool held = false;

        /** The slot JSON of this record, as the document writes it for a live slot. */
        juce::var toJson() const;

        /** The block's text form, kept with the block it encodes so that saves re-encode only blocks that changed. */
        struct EncodedState
        {
            SharedBlock block;
            juce::String text;
        };
        mutable std::shared_ptr<const EncodedState> encodedState;
    };

    float outputGainDb = 0.0f;
    float pan = 0.0f;
    std::vector<Slot> slots;
    std::uint64_t parameterFingerprint = 0;
    std::int64_t editorEpoch = -1; // -1: a hosted editor was open, so the snapshot is never current

    /** The chain now; base, when given, lends the blocks and values that did not change. */
    static ChainSnapshot capture (RackChain& chain, const ChainSnapshot* base);

    /**
        The snapshot of a chain that was just rebuilt from the rack document state, with the
        blocks and values taken from the document instead of the plug-ins. False (out
        untouched) when the document does not describe the chain slot for slot.
    */
    static bool fromJson (RackChain& chain, const juce::var& state, ChainSnapshot& out);

    /**
        Returns the chain to `to`. `from` describes the chain at this moment (usually captured
        just before, sharing blocks with `to`); only slots whose state or values differ from it
        are applied, and slots missing from the chain are loaded again. Returns one line per
        slot that failed. chainChanged (may be null) is set, with nothing changed and no lines,
        when the chain was edited while plug-ins were loaded or states applied.
    */
    static juce::StringArray restore (RackChain& chain, const ChainSnapshot& to, const ChainSnapshot& from, bool* chainChanged);

    /** The record of the slot with this instance id, or null. */
    const Slot* findSlot (std::uint64_t instanceId) const;

    /** Whether the snapshot still describes the chain: same fingerprint and editor epoch, and no editor open. */
    bool isCurrent (RackChain& chain) const;

    /** The rack document form ("version", "name", "output_gain_db", "pan", "slots"). */
    juce::var toJson (const juce::String& name) const;

    /** Puts one record's saved state into its instance; run while the slot is out of the audio path. */
    static void applySlotState (juce::AudioPluginInstance& instance, const Slot& record, bool hasState, bool stateDiffers);
};

/** The same values, entry for entry (a NaN never equals anything). */
bool sameExactValues (const ParamAccess::ExactValues& a, const ParamAccess::ExactValues& b);

/** The version a rack document with this many slots is written with: 1 up to 8 slots, 2 from 9. */
int rackDocumentVersion (int slotCount);
} // namespace morlex
