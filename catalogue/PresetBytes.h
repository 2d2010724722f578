#pragma once

#include "platform/Utf8Text.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <string>

/**
    Bounds-checked reading and writing of the little- and big-endian numbers and tags in
    preset files and state blocks. Every reader takes the offset and the block and
    answers false or 0 where the bytes are not there, so a truncated or hostile file can
    never make a parser read past its end.
*/
namespace morlex::PresetBytes
{
inline const std::uint8_t* data (const juce::MemoryBlock& block)
{
    return static_cast<const std::uint8_t*> (block.getData());
}

/** True when count bytes start at offset inside the block (no overflow for any inputs). */
inline bool has (const juce::MemoryBlock& block, std::uint64_t offset, std::uint64_t count)
{
    const auto size = (std::uint64_t) block.getSize();
    return offset <= size && count <= size - offset;
}

inline std::uint32_t le32 (const juce::MemoryBlock& block, std::uint64_t offset)
{
    if (! has (block, offset, 4))
        return 0;
    const auto* p = data (block) + offset;
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
}

inline std::uint32_t be32 (const juce::MemoryBlock& block, std::uint64_t offset)
{
    if (! has (block, offset, 4))
        return 0;
    const auto* p = data (block) + offset;
    return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | (std::uint32_t) p[3];
}

inline float leFloat (const juce::MemoryBlock& block, std::uint64_t offset)
{
    const auto bits = le32 (block, offset);
    float value = 0.0f;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

/** True when the bytes at offset equal the given ones. */
inline bool matches (const juce::MemoryBlock& block, std::uint64_t offset, const void* bytes, std::size_t count)
{
    return has (block, offset, count) && std::memcmp (data (block) + offset, bytes, count) == 0;
}

inline bool tagAt (const juce::MemoryBlock& block, std::uint64_t offset, const char* tag)
{
    return matches (block, offset, tag, std::strlen (tag));
}

/** The bytes from offset for count bytes (clipped to the block). */
inline juce::MemoryBlock slice (const juce::MemoryBlock& block, std::uint64_t offset, std::uint64_t count)
{
    const auto size = (std::uint64_t) block.getSize();
    if (offset >= size)
        return {};
    return { data (block) + offset, (std::size_t) std::min (count, size - offset) };
}

/** Position of the first occurrence of needle at or after from, or -1. */
inline std::int64_t find (const juce::MemoryBlock& block, const void* needle, std::size_t count, std::uint64_t from = 0)
{
    const auto size = (std::uint64_t) block.getSize();
    if (count == 0 || count > size)
        return -1;
    const auto* bytes = data (block);
    const auto first = *static_cast<const std::uint8_t*> (needle);
    for (auto i = from; i + count <= size; ++i)
    {
        const auto* hit = static_cast<const std::uint8_t*> (std::memchr (bytes + i, first, (std::size_t) (size - count + 1 - i)));
        if (hit == nullptr)
            return -1;
        i = (std::uint64_t) (hit - bytes);
        if (std::memcmp (hit, needle, count) == 0)
            return (std::int64_t) i;
    }
    return -1;
}

inline std::int64_t find (const juce::MemoryBlock& block, const char* text, std::uint64_t from = 0)
{
    return find (block, text, std::strlen (text), from);
}

inline void appendLE32 (juce::MemoryBlock& block, std::uint32_t value)
{
    const std::uint8_t bytes[] = { (std::uint8_t) value, (std::uint8_t) (value >> 8), (std::uint8_t) (value >> 16),
                                   (std::uint8_t) (value >> 24) };
    block.append (bytes, sizeof (bytes));
}

inline void appendBE32 (juce::MemoryBlock& block, std::uint32_t value)
{
    const std::uint8_t bytes[] = { (std::uint8_t) (value >> 24), (std::uint8_t) (value >> 16), (std::uint8_t) (value >> 8),
                                   (std::uint8_t) value };
    block.append (bytes, sizeof (bytes));
}

inline void appendLEFloat (juce::MemoryBlock& block, float value)
{
    std::uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof (bits));
    appendLE32 (block, bits);
}

inline void putBE32 (juce::MemoryBlock& block, std::uint64_t offset, std::uint32_t value)
{
    if (! has (block, offset, 4))
        return;
    auto* p = static_cast<std::uint8_t*> (block.getData()) + offset;
    p[0] = (std::uint8_t) (value >> 24);
    p[1] = (std::uint8_t) (value >> 16);
    p[2] = (std::uint8_t) (value >> 8);
    p[3] = (std::uint8_t) value;
}

/** Four bytes as text, one character per byte, so that any bytes compare and print safely. */
inline juce::String tagText (const juce::MemoryBlock& block, std::uint64_t offset)
{
    juce::String text;
    for (std::uint64_t i = 0; i < 4 && has (block, offset + i, 1); ++i)
        text += (juce::juce_wchar) data (block)[offset + i];
    return text;
}

/** The bytes from offset on as UTF-8 text, checked as utf8Text checks it; a zero byte ends the text. */
inline juce::String asText (const juce::MemoryBlock& block, std::uint64_t offset = 0)
{
    if (offset >= block.getSize())
        return {};
    return utf8Text (data (block) + offset, (std::size_t) (block.getSize() - offset));
}

/** The bytes up to the first zero byte. */
inline juce::MemoryBlock upToFirstZero (const juce::MemoryBlock& block)
{
    if (block.isEmpty())
        return {};
    const auto* bytes = data (block);
    const auto* zero = static_cast<const std::uint8_t*> (std::memchr (bytes, 0, block.getSize()));
    return slice (block, 0, zero == nullptr ? block.getSize() : (std::uint64_t) (zero - bytes));
}
} // namespace morlex::PresetBytes
