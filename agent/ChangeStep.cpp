// The step of one call: opened with it, kept or dropped after it, its flags put back on every way out.
#include "agent/ChangeStep.h"

#include "agent/ActivityLines.h"
#include "agent/ActivityLog.h"
#include "agent/ToolCallSource.h"
#include "rack/state/UndoHistory.h"

namespace morlex
{
ChangeStep::ChangeStep (const RackContext& context, CallFlags& callFlags, Kind kind)
    : rack (context), flags (callFlags), changes (kind == Kind::changesRack), saved (callFlags)
{
    flags.currentStep = 0;
    if (! changes)
        return;
    flags.changing = true;
    if (rack.activity != nullptr)
        slotsBefore = rack.chain->slotInfos();
    // Parameter changes the plug-ins report during the call are the program's own.
    rack.chain->getManualEdits().endProgramEdit();
    fingerprintBefore = rack.chain->parameterFingerprint();
}

ChangeStep::~ChangeStep()
{
    if (abandoned)
        return;
    if (changes)
        rack.chain->getManualEdits().endProgramEdit();
    flags = saved;
}

bool ChangeStep::settle (bool succeeded)
{
    if (! changes || succeeded)
        return false;
    if (rack.chain->parameterFingerprint() != fingerprintBefore)
        return true;
    rack.history->remove (flags.currentStep);
    return false;
}

void ChangeStep::writeActivity (const juce::String& tool, const juce::var& args, const juce::var& answer) const
{
    if (! changes || rack.activity == nullptr)
        return;
    const auto step = rack.history->contains (flags.currentStep) ? flags.currentStep : 0;
    for (const auto& line : activityLines (*rack.chain, tool, args, answer, slotsBefore))
        rack.activity->add (tool, line.text, line.slot, line.instanceId, toolCallSource(), (std::int64_t) step);
}
} // namespace morlex
