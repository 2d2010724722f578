/*
 * Brings a chain to a saved snapshot while leaving alone the plug-ins that already match. restore
 * walks the target slots, applies state to instances still in the chain and rebuilds the missing
 * ones, collecting the wanted layout as it goes. Only then does it swap the layout in, if it
 * differs, and set labels, bypass, gain and pan. The chain may be edited while plug-ins load or
 * take their state, so the instance ids are compared with the starting ones before the swap and
 * with the expected ones after it.
 */
#include "rack/state/ChainSnapshot.h"

#include "catalogue/PresetLoading.h"

namespace morlex
{
namespace
{
bool valuesDiffer (const ParamAccess::ExactValues::Shared& wanted, const ParamAccess::ExactValues::Shared& current)
{
    // Settles shared values without comparing them, and makes two null pointers count as equal.
    if (wanted == current)
        return false;
    return wanted == nullptr || current == nullptr || ! sameExactValues (*wanted, *current);
}

bool stateDiffers (const ChainSnapshot::Slot& wanted, const ChainSnapshot::Slot* current)
{
    // With no record to compare against, the state is taken as different and gets applied.
    if (current == nullptr)
        return true;
    if (wanted.stateBlock == current->stateBlock)
        return false;
    return wanted.stateBlock == nullptr || current->stateBlock == nullptr || *wanted.stateBlock != *current->stateBlock;
}

/** A slot that is not in the chain: loaded again, or a placeholder when it cannot be or was one. */
RackChain::SlotPtr rebuildSlot (RackChain& chain, const ChainSnapshot::Slot& record, juce::String& error)
{
    // No state block marks the record of a placeholder. The JSON is cloned so that the slot does
    // not share a mutable object with the snapshot.
    if (record.stateBlock == nullptr)
        return chain.makePlaceholder (record.description, record.heldSlotJson.clone(), record.placeholderText, record.held);

    // A placeholder made here keeps the saved state, so that it can still be loaded later.
    if (const auto veto = chain.loadVeto (record.description); veto.isNotEmpty())
    {
        error = veto;
        return chain.makePlaceholder (record.description, record.toJson(), veto, true);
    }

    const auto values = record.exactValues != nullptr ? record.exactValues->toJson() : juce::var();
    auto slot = chain.loadPlugin (record.description, record.stateBlock.get(), values.isVoid() ? nullptr : &values, error);
    if (slot != nullptr)
        return slot;

    // The held flag is true for a vetoed plug-in and false here, where a load was tried and
    // failed.
    return chain.makePlaceholder (record.description, record.toJson(), error, false);
}
} // namespace

// When differs is true the record must have a state block; restore ensures this by requiring
// hasState. Program, state bytes and exact values go in that order, so each later step has the
// last word over what an earlier one set.
void ChainSnapshot::applySlotState (juce::AudioPluginInstance& instance, const Slot& record, bool hasState, bool differs)
{
    if (differs)
    {
        if (record.exactValues != nullptr)
            selectSavedProgram (instance, record.exactValues->values);
        instance.setStateInformation (record.stateBlock->getData(), (int) record.stateBlock->getSize());
    }

    if (hasState)
    {
        if (record.exactValues != nullptr)
            ParamAccess::applyExactValues (instance, *record.exactValues);
    }
    else if (record.exactValues != nullptr)
    {
        ParamAccess::setParams (instance, record.exactValues->toJson(), nullptr);
    }
}

juce::StringArray ChainSnapshot::restore (RackChain& chain, const ChainSnapshot& to, const ChainSnapshot& from, bool* chainChanged)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (chainChanged != nullptr)
        *chainChanged = false;

    juce::StringArray errors;
    const RackChain::UseGuard guard (chain);

    const auto idsAtStart = chain.instanceIds();
    bool structureChanged = (int) to.slots.size() != (int) idsAtStart.size();

    std::vector<RackChain::SlotEntry> entries;
    std::vector<std::uint64_t> expected;

    for (size_t p = 0; p < to.slots.size(); ++p)
    {
        const auto& record = to.slots[p];
        const auto linePrefix = "slot " + juce::String ((int) p) + " (" + record.description.name + "): ";
        const int index = chain.indexOfInstance (record.instanceId);

        if (index < 0)
        {
            structureChanged = true;
            juce::String error;
            auto slot = rebuildSlot (chain, record, error);
            if (error.isNotEmpty())
                errors.add (linePrefix + error);

            expected.push_back (slot->instanceId);
            // A rebuilt slot is entered with id 0 and the slot itself; a kept one, further down,
            // with its id and no slot.
            entries.push_back ({ 0, std::move (slot) });
            continue;
        }

        if (index != (int) p)
            structureChanged = true;

        expected.push_back (record.instanceId);
        entries.push_back ({ record.instanceId, nullptr });

        const bool hasState = record.stateBlock != nullptr && record.stateBlock->getSize() > 0;
        auto* instance = chain.processorAt (index);
        if ((! hasState && record.exactValues == nullptr) || instance == nullptr)
            continue;

        const auto* current = from.findSlot (record.instanceId);
        const bool differs = hasState && stateDiffers (record, current);
        // Three cases call for work: the bytes differ, the values differ, or a slot without bytes
        // has no record in from. When only the values differ, the state bytes are not sent again.
        const bool apply = differs || (current == nullptr && ! hasState)
                           || (current != nullptr && valuesDiffer (record.exactValues, current->exactValues));
        if (! apply)
            continue;

        const auto notice = chain.withHeldInstance (record.instanceId, [&]
        {
            applySlotState (*instance, record, hasState, differs);
        });
        if (notice.isNotEmpty())
            errors.add (linePrefix + notice);
    }

    const auto changedMeanwhile = [&]
    {
        if (chainChanged != nullptr)
            *chainChanged = true;
        return juce::StringArray();
    };

    // Checked before replaceSlots, so that an edit made in the meantime is not overwritten by the
    // layout planned at the start. The lines gathered so far are dropped.
    if (chain.instanceIds() != idsAtStart)
        return changedMeanwhile();

    if (structureChanged)
    {
        chain.replaceSlots (std::move (entries));
        if (chain.instanceIds() != expected)
            return changedMeanwhile();
    }

    // Position j in the snapshot is now the chain's index too: either nothing had moved or the
    // swap has put each slot in place.
    for (size_t j = 0; j < to.slots.size(); ++j)
    {
        const auto& record = to.slots[j];
        chain.setPresetName ((int) j, record.presetName);
        chain.setPresetEdited ((int) j, record.presetEdited);
        chain.setBypass ((int) j, record.bypassed);
    }

    chain.setOutputGainDb (to.outputGainDb);
    chain.setOutputPan (juce::jlimit (-1.0f, 1.0f, to.pan));
    return errors;
}
} // namespace morlex
