/*
 * Appends fields to one growing memory block; each appending call returns the writer, so a layout
 * can be written as one chain. Nothing is aligned, padded or length-prefixed: the caller writes
 * such bytes itself.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>

namespace morlex::test
{
/** Builds the bytes of a preset file or state block field by field, as its layout reads. */
class ByteWriter final
{
public:
    ByteWriter& tag (const char* text) { return raw (text, std::strlen (text)); }
    // The UTF-8 bytes go in without a terminating zero; add zeros (1) where the layout has one.
    ByteWriter& text (const juce::String& t) { return raw (t.toRawUTF8(), t.getNumBytesAsUTF8()); }
    ByteWriter& bytes (const juce::MemoryBlock& b) { return raw (b.getData(), b.getSize()); }
    ByteWriter& zeros (size_t count) { bytesSoFar.append (juce::MemoryBlock (count, true).getData(), count); return *this; }

    ByteWriter& le32 (juce::uint32 v)
    {
        // 0x01020304 becomes 04 03 02 01 here and 01 02 03 04 in be32, whatever the byte order of
        // the machine.
        const juce::uint8 b[] = { (juce::uint8) v, (juce::uint8) (v >> 8), (juce::uint8) (v >> 16), (juce::uint8) (v >> 24) };
        return raw (b, 4);
    }
    ByteWriter& be32 (juce::uint32 v)
    {
        const juce::uint8 b[] = { (juce::uint8) (v >> 24), (juce::uint8) (v >> 16), (juce::uint8) (v >> 8), (juce::uint8) v };
        return raw (b, 4);
    }
    ByteWriter& floats (std::initializer_list<float> values)
    {
        for (const auto v : values)
        {
            juce::uint32 bits;
            // 1.0f has the bits 0x3f800000 and is written as 00 00 80 3f.
            std::memcpy (&bits, &v, 4);
            le32 (bits);
        }
        return *this;
    }

    const juce::MemoryBlock& block() const { return bytesSoFar; }
    operator const juce::MemoryBlock&() const { return bytesSoFar; }
    size_t size() const { return bytesSoFar.getSize(); }

private:
    ByteWriter& raw (const void* data, size_t count)
    {
        bytesSoFar.append (data, count);
        return *this;
    }

    juce::MemoryBlock bytesSoFar;
};
} // namespace morlex::test
