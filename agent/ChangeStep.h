#pragma once

#include "agent/RackContext.h"
#include "rack/chain/RackChain.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace morlex
{
/** The dispatcher's state that one running call borrows: the history step it opened and whether a change runs. */
struct CallFlags
{
    std::uint64_t currentStep = 0; // the history step the running call opened, 0 when none
    bool changing = false;         // a call that changes the rack runs, until its bookkeeping is done
};

/**
    The step of one call, held for as long as the call runs. It opens with the call: the running
    call's step starts at 0 and, for a call that changes the rack, the change is marked as
    running, the slots and the parameter fingerprint are noted and a program edit ends. After
    the handler the step is kept, or dropped when the call failed having changed nothing. Every
    way out puts the flags back and ends the program edit again, unless the rack went with the
    call. Message thread only.
*/
class ChangeStep final
{
public:
    enum class Kind
    {
        reads,
        changesRack
    };

    ChangeStep (const RackContext& rack, CallFlags& flags, Kind kind);
    ~ChangeStep();

    /** A failed change that moved nothing leaves no step behind, and the redo list as it was.
        Returns whether the call failed having moved the rack. */
    bool settle (bool succeeded);

    /** Adds the call's activity lines with its step, while the history still holds it. */
    void writeActivity (const juce::String& tool, const juce::var& args, const juce::var& answer) const;

    /** The rack went during the call: nothing of it, nor of the flags' owner, is touched again. */
    void abandon() noexcept { abandoned = true; }

private:
    const RackContext& rack;
    CallFlags& flags;
    const bool changes;
    const CallFlags saved;
    std::vector<RackChain::SlotInfo> slotsBefore;
    std::uint64_t fingerprintBefore = 0;
    bool abandoned = false;

    JUCE_DECLARE_NON_COPYABLE (ChangeStep)
};
} // namespace morlex
