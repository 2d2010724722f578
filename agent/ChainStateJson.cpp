// chain_state: the whole rack as the AI and the window see it, cached per revision.
#include "agent/ChainStateJson.h"

#include "platform/ReportNumbers.h"
#include "rack/chain/InputHistory.h"
#include "rack/state/SessionState.h"
#include "rack/state/UndoHistory.h"
#include "platform/JsonText.h"

#include <cmath>

namespace morlex
{
namespace
{
// Describes one slot; a placeholder and a loaded plug-in share the first members and differ after
// them.
juce::var slotJson (const RackChain::SlotInfo& info)
{
    auto* slot = new juce::DynamicObject();
    slot->setProperty ("slot", info.index);
    // The id is written as text because JSON readers that use doubles lose whole numbers above
    // 2^53: 9007199254740993 would be read as 9007199254740992.
    slot->setProperty ("uid", juce::String (info.instanceId));
    slot->setProperty ("plugin_id", info.description.fileOrIdentifier);
    slot->setProperty ("name", info.description.name);
    slot->setProperty ("manufacturer", info.description.manufacturerName);
    slot->setProperty ("preset", info.presetName);
    slot->setProperty ("preset_edited", info.presetEdited);
    slot->setProperty ("bypassed", info.bypassed);

    if (info.placeholder)
    {
        // A placeholder carries one of the two keys, and the other is left out rather than set to
        // false.
        slot->setProperty (info.held ? "held" : "missing", true);
        slot->setProperty ("error", info.status);
    }
    else
    {
        // The channel layout is given for loaded plug-ins only, so its absence also marks a
        // placeholder.
        auto* channels = new juce::DynamicObject();
        channels->setProperty ("main_in", info.layout.mainIn);
        channels->setProperty ("main_out", info.layout.mainOut);
        channels->setProperty ("render", info.layout.widest());
        slot->setProperty ("channels", juce::var (channels));
        // A loaded slot can have a status too, and it goes out under the same key as a
        // placeholder's.
        if (info.status.isNotEmpty())
            slot->setProperty ("error", info.status);
    }
    return juce::var (slot);
}
} // namespace

// Gathers the cache key without reading the slots, so a poll that finds nothing changed avoids
// building their JSON.
ChainStateCache::Inputs readChainStateInputs (const RackContext& rack, std::int64_t revision)
{
    const auto& history = *rack.history;
    ChainStateCache::Inputs in;
    in.chainHash = rack.chain->revision();
    in.revision = revision;
    in.canUndo = history.undoCount() > 0;
    in.canRedo = history.redoCount() > 0;
    // With nothing to undo, the label stays empty and the step stays 0; redo below works the same
    // way.
    if (const auto next = history.nextUndo())
    {
        in.undoLabel = next->label;
        in.undoStep = next->id;
    }
    if (const auto next = history.nextRedo())
    {
        in.redoLabel = next->label;
        in.redoStep = next->id;
    }
    if (rack.session != nullptr)
    {
        in.restore = rack.session->restoreStatusJson();
        // A void status leaves the text empty, which sameAs compares like any other text.
        if (! in.restore.isVoid())
            in.restoreText = toJsonText (in.restore);
    }
    in.guard = rack.chain->getOutputGuard().snapshot (juce::Time::currentTimeMillis());
    // The seconds are rounded before they are compared, so a movement that rounds to the same
    // value keeps the cached answer.
    in.captureSeconds = rack.inputHistory != nullptr ? roundTo1 (rack.inputHistory->availableSeconds()) : 0.0;
    return in;
}

// Some members come from the inputs and others straight from the chain. A value read from the
// chain here must also show in the chain's hash or in a field of Inputs, or the cached answer
// would hide its change.
juce::var buildChainState (const RackContext& rack, const ChainStateCache::Inputs& in)
{
    const auto infos = rack.chain->slotInfos();
    juce::Array<juce::var> slots;
    for (const auto& info : infos)
        slots.add (slotJson (info));

    auto* state = new juce::DynamicObject();
    state->setProperty ("slots", slots);
    state->setProperty ("max_slots", RackChain::maxSlots);
    // Placeholders count as well, since they are among the slot infos.
    state->setProperty ("full", (int) infos.size() >= RackChain::maxSlots);
    state->setProperty ("output_gain_db", (double) rack.chain->getOutputGainDb());
    state->setProperty ("pan", (double) rack.chain->getOutputPan());
    state->setProperty ("can_undo", in.canUndo);
    state->setProperty ("can_redo", in.canRedo);
    // The labels are left out when empty, while the step ids below are written in every case, with
    // 0 for none.
    if (in.undoLabel.isNotEmpty())
        state->setProperty ("undo_label", in.undoLabel);
    if (in.redoLabel.isNotEmpty())
        state->setProperty ("redo_label", in.redoLabel);
    state->setProperty ("undo_step", (juce::int64) in.undoStep);
    state->setProperty ("redo_step", (juce::int64) in.redoStep);
    state->setProperty ("rack_bypassed", rack.chain->isRackBypassed());
    state->setProperty ("guard", rack.chain->getOutputGuard().toJson());
    state->setProperty ("capture_s", in.captureSeconds);
    state->setProperty ("revision", (juce::int64) in.revision);
    // The status object read with the inputs is reused here, so the answer matches the text it is
    // cached under.
    if (! in.restore.isVoid())
        state->setProperty ("restore", in.restore);
    return juce::var (state);
}
} // namespace morlex
