/*
 * Reads a chain into a snapshot, either from the live plug-ins (capture) or with the help of a
 * rack document (fromJson), and writes a snapshot out as a document. Both readers take the
 * chain-wide fields first, then one record per slot: a placeholder keeps its held JSON, a live
 * slot gets a state block and exact values. Shared pointers double as change marks: an unchanged
 * block keeps its pointer from one capture to the next, which lets toJson reuse the text it
 * encoded before.
 */
#include "rack/state/ChainSnapshot.h"

#include "rack/state/SlotJson.h"

#include <cmath>

namespace morlex
{
namespace
{
juce::var valuesJson (const ParamAccess::ExactValues::Shared& values)
{
    return values != nullptr ? values->toJson() : juce::var();
}

/** The chain-wide fields every snapshot starts from; the fingerprint comes before the editor check, which moves the epoch. */
ChainSnapshot startSnapshot (RackChain& chain)
{
    ChainSnapshot snapshot;
    snapshot.parameterFingerprint = chain.parameterFingerprint();
    snapshot.editorEpoch = chain.anyPluginEditorOpen() ? -1 : (std::int64_t) chain.editorEpoch();
    snapshot.outputGainDb = chain.getOutputGainDb();
    snapshot.pan = chain.getOutputPan();
    return snapshot;
}

ChainSnapshot::Slot recordFor (const RackChain::SlotInfo& info)
{
    ChainSnapshot::Slot record;
    record.instanceId = info.instanceId;
    record.description = info.description;
    record.presetName = info.presetName;
    record.presetEdited = info.presetEdited;
    record.bypassed = info.bypassed;
    if (info.placeholder)
    {
        record.heldSlotJson = info.heldSlotJson;
        record.placeholderText = info.status;
        record.held = info.held;
    }
    return record;
}
} // namespace

int rackDocumentVersion (int slotCount)
{
    return slotCount <= 8 ? 1 : 2;
}

bool sameExactValues (const ParamAccess::ExactValues& a, const ParamAccess::ExactValues& b)
{
    if (a.values.size() != b.values.size())
        return false;

    // Compared position by position, so the same pairs in another order count as different.
    for (size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].first != b.values[i].first || ! (a.values[i].second == b.values[i].second))
            return false;

    return true;
}

juce::var ChainSnapshot::Slot::toJson() const
{
    // An empty block counts as no state: the values then go to parts.params instead of
    // parts.exactParams, and fromJson makes the same choice when it reads them back.
    const bool hasBytes = stateBlock != nullptr && stateBlock->getSize() > 0;
    const auto values = valuesJson (exactValues);
    SlotJsonParts parts;
    parts.presetName = presetName;
    parts.presetEdited = presetEdited;
    parts.bypassed = bypassed;
    // The block itself is encoded once and kept below; a plug-in without one is carried by its values.
    (hasBytes ? parts.exactParams : parts.params) = values;
    auto json = rackSlotToJson (description, parts);

    if (stateBlock != nullptr)
    {
        // Matched by pointer, not by bytes. The cache holds the block itself, so the address
        // cannot pass to another block while the cached text lives.
        if (encodedState == nullptr || encodedState->block != stateBlock)
            encodedState = std::make_shared<const EncodedState> (EncodedState { stateBlock, encodeStateBlock (*stateBlock) });
        json.getDynamicObject()->setProperty ("state_b64", encodedState->text);
    }
    return json;
}

ChainSnapshot ChainSnapshot::capture (RackChain& chain, const ChainSnapshot* base)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto snapshot = startSnapshot (chain);
    const RackChain::UseGuard guard (chain);

    // Runs parallel to snapshot.slots, with null for a placeholder, so that the second loop can
    // pair them by index.
    std::vector<juce::AudioPluginInstance*> instances;
    for (const auto& info : chain.slotInfos())
    {
        auto record = recordFor (info);
        juce::AudioPluginInstance* instance = nullptr;

        if (! info.placeholder)
        {
            if (base != nullptr)
                if (const auto* earlier = base->findSlot (info.instanceId))
                {
                    // Borrowed for now; the second loop replaces whatever no longer matches the
                    // plug-in.
                    record.stateBlock = earlier->stateBlock;
                    record.exactValues = earlier->exactValues;
                    record.encodedState = earlier->encodedState;
                }
            instance = chain.processorAt (info.index);
        }

        snapshot.slots.push_back (std::move (record));
        instances.push_back (instance);
    }

    for (size_t i = 0; i < snapshot.slots.size(); ++i)
    {
        auto* instance = instances[i];
        if (instance == nullptr)
            continue;

        auto& record = snapshot.slots[i];

        juce::MemoryBlock fresh;
        instance->getStateInformation (fresh);
        // Equal bytes keep the base's pointer and with it the cached text. After a new block
        // encodedState still names the old one, so toJson encodes again.
        if (record.stateBlock == nullptr || *record.stateBlock != fresh)
            record.stateBlock = std::make_shared<const juce::MemoryBlock> (std::move (fresh));

        auto values = ParamAccess::ExactValues::capture (*instance);
        if (record.exactValues == nullptr || ! sameExactValues (*record.exactValues, values))
            record.exactValues = std::make_shared<const ParamAccess::ExactValues> (std::move (values));
    }

    return snapshot;
}

bool ChainSnapshot::fromJson (RackChain& chain, const juce::var& state, ChainSnapshot& out)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto* entries = state.getProperty ("slots", {}).getArray();
    // A document with more entries than maxSlots matches a full chain, and its surplus entries are
    // ignored. The check also ensures an entry for each slot index used below.
    if (entries == nullptr || chain.size() != juce::jmin (entries->size(), RackChain::maxSlots))
        return false;

    auto snapshot = startSnapshot (chain);

    for (const auto& info : chain.slotInfos())
    {
        auto record = recordFor (info);

        if (! info.placeholder)
        {
            const auto& entry = entries->getReference (info.index);

            auto block = std::make_shared<juce::MemoryBlock>();
            if (! decodeStateBlock (entry.getProperty ("state_b64", juce::String()).toString(), *block))
                return false;

            const auto values = entry.getProperty (block->getSize() > 0 ? "exact_params" : "params", {});
            auto* object = values.getDynamicObject();
            if (object == nullptr)
                return false;

            auto parsed = ParamAccess::ExactValues::fromJson (values);
            // A differing count means that some property did not become a value of its own, so the
            // document is refused rather than partly used.
            if ((int) parsed.values.size() != object->getProperties().size())
                return false;

            record.stateBlock = std::move (block);
            record.exactValues = std::make_shared<const ParamAccess::ExactValues> (std::move (parsed));
        }

        snapshot.slots.push_back (std::move (record));
    }

    // Assigned only here, which keeps out untouched on each return of false.
    out = std::move (snapshot);
    return true;
}

const ChainSnapshot::Slot* ChainSnapshot::findSlot (std::uint64_t instanceId) const
{
    for (const auto& record : slots)
        if (record.instanceId == instanceId)
            return &record;
    return nullptr;
}

// The checks run left to right and stop at the first mismatch. The editor check comes last, so it
// cannot move the epoch before the epoch is compared.
bool ChainSnapshot::isCurrent (RackChain& chain) const
{
    JUCE_ASSERT_MESSAGE_THREAD

    return editorEpoch == (std::int64_t) chain.editorEpoch()
           && parameterFingerprint == chain.parameterFingerprint()
           && ! chain.anyPluginEditorOpen();
}

juce::var ChainSnapshot::toJson (const juce::String& name) const
{
    juce::Array<juce::var> entries;
    for (const auto& record : slots)
    {
        // A slot with a state block is written from its record, a placeholder as the JSON it was
        // kept with. A record with neither is left out.
        if (record.stateBlock != nullptr)
            entries.add (record.toJson());
        else if (! record.heldSlotJson.isVoid())
            entries.add (record.heldSlotJson);
    }

    auto* document = new juce::DynamicObject();
    // Counted from the entries written, not from the records: 9 entries give version 2.
    document->setProperty ("version", rackDocumentVersion (entries.size()));
    document->setProperty ("name", name);
    document->setProperty ("output_gain_db", (double) outputGainDb);
    document->setProperty ("pan", (double) pan);
    document->setProperty ("slots", entries);
    return juce::var (document);
}
} // namespace morlex
