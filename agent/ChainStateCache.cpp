/*
 * Holds one answer together with the inputs it was built from. A caller reads fresh inputs, asks
 * find, and on null builds the answer and hands it to store with those same inputs.
 */
#include "agent/ChainStateCache.h"

namespace morlex
{
// The restore status is compared through its text, because two vars holding objects are equal only
// when they share the same object.
bool ChainStateCache::Inputs::sameAs (const Inputs& other) const noexcept
{
    // The guard's trim is compared exactly: any movement shows in the answer.
    return chainHash == other.chainHash && revision == other.revision && canUndo == other.canUndo
           && canRedo == other.canRedo && undoLabel == other.undoLabel && redoLabel == other.redoLabel
           && undoStep == other.undoStep && redoStep == other.redoStep && restoreText == other.restoreText
           && guard.active == other.guard.active && guard.trimDb == other.guard.trimDb
           && guard.triggeredCount == other.guard.triggeredCount && guard.nonFiniteBlocks == other.guard.nonFiniteBlocks
           && guard.releasing == other.guard.releasing && captureSeconds == other.captureSeconds;
}

const juce::var* ChainStateCache::find (const Inputs& inputs) const
{
    // The void test comes first, since default inputs could otherwise match before anything was
    // stored.
    if (cached.isVoid() || ! cachedInputs.sameAs (inputs))
        return nullptr;
    // This points into the cache, so a later store changes what it shows.
    return &cached;
}

void ChainStateCache::store (const Inputs& inputs, const juce::var& answer)
{
    cachedInputs = inputs;
    cached = answer;
}

void ChainStateCache::setRevision (std::int64_t revision)
{
    if (auto* object = cached.getDynamicObject())
    {
        object->setProperty ("revision", (juce::int64) revision);
        // Answer and key move together; with the old key the next find would miss.
        cachedInputs.revision = revision;
    }
}
} // namespace morlex
