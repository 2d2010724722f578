#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace morlex
{
/**
    Which undo steps the window's comparison has taken back to let the user hear the rack
    before the AI's last changes. The page takes them back and puts them again with window
    undo and redo calls while the output is dipped, so those calls are what it counts. When
    the window closes while steps are held, the editor redoes them so the rack is not left
    silently in its earlier state, unless the rack has moved on since, in which case the
    comparison has let go and the rack stays as it is. Message thread.
*/
class CompareHold final
{
public:
    void setDipped (bool down) noexcept { dipped = down; }

    /** A window tool call is about to run; an undo under the dip is a comparison step from now on. */
    void noteStarting (const juce::String& tool);

    /** A window tool call ended with this result. */
    void noteCall (const juce::String& tool, const juce::var& args, const juce::var& result);

    /** True while steps are taken back (or one is being taken) and the rack revision is the one they left. */
    bool holdsSteps (std::int64_t revisionNow) const;

    /** The steps were put back, or the comparison let go of them. */
    void letGo() noexcept;

    /** The steps to redo, oldest first (each as its "expect_step" value); empty unless the
        rack revision still is the one the last comparison step left. */
    std::vector<juce::var> stepsToPutBack (std::int64_t revisionNow) const;

private:
    bool dipped = false;
    int undosRunning = 0;
    std::vector<juce::var> undone; // newest last
    std::int64_t revisionAfter = -1;
};
} // namespace morlex
