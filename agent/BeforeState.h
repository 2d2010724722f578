#pragma once

#include "agent/RackContext.h"
#include "rack/state/ChainSnapshot.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace morlex
{
/**
    The rack as the last change left it, so that the next history step need not capture it
    again: the snapshot, whether one is held, and the history's change token it was taken
    under (one taken before the history was cleared belongs to another history). Owned by the
    tool dispatcher beside the rack it describes; message thread only.
*/
class BeforeState final
{
public:
    explicit BeforeState (const RackContext& rack) : rack (rack) {}

    /** Opens a history step that undoes the next change and returns its id: from the held
        snapshot while nothing moved since, else from a fresh capture of the chain. */
    std::uint64_t openStep (const juce::String& label);

    /** A rack event changed the rack: the held snapshot becomes the step that undoes it, when it belongs to this history. */
    void pushEventStep (const juce::String& label);

    /** After a change, successful or failed, the project state is rebuilt (unless a failed
        restore blocks its saving and the change failed); the snapshot of a change that applied
        becomes the before-state. Returns whether it did. steppedHistory: the change was an
        undo or redo, whose restored snapshot the rebuild takes when the restore was clean. */
    bool followProject (bool succeeded, bool applied, bool steppedHistory);

    /** Takes the rack as it now stands: an undo or redo's clean snapshot, the project's baseline
        while it is current, else a capture of the chain. */
    void rememberAfter (bool steppedHistory);

    /** Takes the rack as it now stands: the project's baseline while it is current, else a capture. */
    void remember();

private:
    void rememberSnapshot (const ChainSnapshot& taken, std::uint64_t changeToken);

    const RackContext& rack;
    ChainSnapshot snapshot;
    bool held = false;
    std::uint64_t token = 0;

    JUCE_DECLARE_NON_COPYABLE (BeforeState)
};
} // namespace morlex
