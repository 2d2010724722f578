#pragma once

#include "rack/chain/OutputGuard.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace morlex
{
/**
    The last chain_state answer and what it was built from. The window polls the chain state
    several times a second; while every input is as it was, the answer is handed out again
    without reading a slot or building any JSON. Owned by the ToolDispatcher; message thread.
*/
class ChainStateCache final
{
public:
    /** Everything the answer shows apart from the slots, whose changes the chain's hash carries. */
    struct Inputs
    {
        std::uint64_t chainHash = 0;
        std::int64_t revision = 0;
        bool canUndo = false, canRedo = false;
        juce::String undoLabel, redoLabel;
        std::uint64_t undoStep = 0, redoStep = 0;
        juce::String restoreText; // the restore status as JSON text, "" when there is none
        juce::var restore;
        OutputGuard::Snapshot guard;
        double captureSeconds = 0.0;

        bool sameAs (const Inputs& other) const noexcept;
    };

    /** The cached answer when it was built from these inputs, else null. */
    const juce::var* find (const Inputs& inputs) const;

    void store (const Inputs& inputs, const juce::var& answer);

    /** A revision bump that changed nothing else keeps the cached answer valid. */
    void setRevision (std::int64_t revision);

private:
    Inputs cachedInputs;
    juce::var cached;
};
} // namespace morlex
