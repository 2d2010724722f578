/*
 * Feeds a clip's format and then its samples, channel after channel, byte by byte into one running
 * 64-bit value. Rate, channel count and length go in first, so the same samples split differently
 * into channels give different input.
 */
#include "agent/tools/ClipHash.h"

#include <cstring>

namespace morlex
{
namespace
{
struct Fnv1a
{
    std::uint64_t value = 0xcbf29ce484222325ull;

    void byte (std::uint8_t b) noexcept
    {
        value ^= b;
        value *= 0x100000001b3ull;
    }

    void littleEndian (std::uint64_t bits, int bytes) noexcept
    {
        // Shifting takes the lowest byte first whatever the machine's own byte order, so the hash
        // is the same on each platform.
        for (int i = 0; i < bytes; ++i)
            byte ((std::uint8_t) (bits >> (8 * i)));
    }
};
} // namespace

juce::String clipHash (const Clip& clip)
{
    Fnv1a hash;
    std::uint64_t rateBits = 0;
    std::memcpy (&rateBits, &clip.sampleRate, sizeof (rateBits));
    hash.littleEndian (rateBits, 8);

    const auto channels = clip.buffer.getNumChannels();
    const auto length = clip.buffer.getNumSamples();
    hash.littleEndian ((std::uint32_t) channels, 4);
    hash.littleEndian ((std::uint32_t) length, 4);

    // A buffer flagged as cleared is hashed as zeros without reading its memory.
    const bool clear = clip.buffer.hasBeenCleared();
    for (int c = 0; c < channels; ++c)
    {
        const auto* samples = clear ? nullptr : clip.buffer.getReadPointer (c);
        for (int i = 0; i < length; ++i)
        {
            const float sample = samples != nullptr ? samples[i] : 0.0f;
            std::uint32_t bits = 0;
            std::memcpy (&bits, &sample, sizeof (bits));
            hash.littleEndian (bits, 4);
        }
    }
    // The hex text drops leading zeros, so it is padded to a fixed 16 digits.
    return juce::String::toHexString ((juce::int64) hash.value).toLowerCase().paddedLeft ('0', 16);
}
} // namespace morlex
