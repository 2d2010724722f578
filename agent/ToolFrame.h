#pragma once

#include "agent/RackContext.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace morlex
{
/**
    What a tool sees of the frame it runs in: the rack, its revision, the history step a change
    opens, and the chain state its answer may carry. The tool dispatcher implements it; a tool
    holds it only for the length of its own call or its own queued work. Message thread only.
*/
class ToolFrame
{
public:
    virtual ~ToolFrame() = default;

    virtual const RackContext& rack() const noexcept = 0;

    /** The rack revision as it stands now. */
    virtual std::int64_t revision() const noexcept = 0;

    /** Opens the history step that undoes the running call's change; it becomes the call's step. */
    virtual std::uint64_t beginStep (const juce::String& label) = 0;

    /** Whether the step is still in the history and every named instance (0: none) still in the chain. */
    virtual bool stepStillValid (std::uint64_t step, const std::vector<std::uint64_t>& instanceIds) const = 0;

    /** The chain_state object; each caller gets its own copy. */
    virtual juce::var chainState() = 0;
};
} // namespace morlex
