/*
 * Carves one zeroed allocation into a table of channel pointers followed by the channels; a call
 * that changes neither dimension keeps the memory and its contents.
 */
#include "rack/chain/StagingBuffer.h"

namespace morlex
{
void StagingBuffer::resize (int newChannels, int newSamples)
{
    newChannels = juce::jmax (0, newChannels);
    newSamples = juce::jmax (0, newSamples);
    if (newChannels == channels && newSamples == samples && table != nullptr)
        return;

    const auto tableBytes = (size_t) (newChannels + 1) * sizeof (float*);
    // Rounded up to 16 bytes: 2 channels need 3 pointers, 24 bytes with 8-byte pointers, so the
    // samples start at byte 32.
    const auto tableRounded = (tableBytes + 15) & ~(size_t) 15;
    const auto stride = (size_t) ((newSamples + 3) & ~3);
    memory.allocate (tableRounded + (size_t) newChannels * stride * sizeof (float), true);

    table = reinterpret_cast<float**> (memory.get());
    auto* data = reinterpret_cast<float*> (memory.get() + tableRounded);
    for (int ch = 0; ch < newChannels; ++ch)
        table[ch] = data + (size_t) ch * stride;
    table[newChannels] = nullptr;
    channels = newChannels;
    samples = newSamples;
}
} // namespace morlex
