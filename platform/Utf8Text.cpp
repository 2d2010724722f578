/*
 * Checks and cleans bytes as UTF-8. One helper measures the sequence at a position and answers 0
 * for a broken one; the strict check stops there, while the decoder puts U+FFFD in place of that
 * byte and goes on. The file reader limits the size first, drops a leading byte-order mark and
 * hands the rest to the decoder.
 */
#include "platform/Utf8Text.h"

#include "platform/FileReading.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace morlex
{
namespace
{
/**
    The length of the well-formed sequence at bytes[0], or 0. The second byte's range depends
    on the lead (RFC 3629): it is what keeps out overlong forms (C0, C1, E0 80..9F, F0 80..8F),
    surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..BF, F5..FF).
*/
std::size_t sequenceLength (const std::uint8_t* bytes, std::size_t available)
{
    const auto lead = bytes[0];
    if (lead < 0x80)
        return 1;

    std::size_t length = 0;
    // Bounds for the second byte only; later bytes need just the 10xxxxxx form. ED A0 80 fails
    // here, since ED lowers high to 9F.
    std::uint8_t low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    }

    // The length test comes before bytes[1] is read, so a sequence cut by the end, such as E2 82
    // with 2 bytes available, gives 0 without reading past it.
    if (length == 0 || length > available || bytes[1] < low || bytes[1] > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((bytes[k] & 0xc0) != 0x80)
            return 0;
    return length;
}
} // namespace

bool isUtf8Text (const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    for (std::size_t i = 0; i < size;)
    {
        if (bytes[i] == 0)
            return false;
        const auto length = sequenceLength (bytes + i, size - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

juce::String utf8Text (const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    if (bytes == nullptr || size == 0)
        return {};

    std::string clean;
    clean.reserve (size);
    for (std::size_t i = 0; i < size && bytes[i] != 0;)
    {
        if (const auto length = sequenceLength (bytes + i, size - i); length > 0)
        {
            clean.append (reinterpret_cast<const char*> (bytes + i), length);
            i += length;
        }
        else
        {
            clean.append ("\xef\xbf\xbd");
            // One byte, not the length the lead promised: C3 41 becomes U+FFFD and then a kept
            // "A".
            ++i;
        }
    }
    return juce::String::fromUTF8 (clean.data(), (int) clean.size());
}

bool isUnicodeScalar (juce::juce_wchar c) noexcept
{
    // As unsigned, a negative wide character becomes a huge value and fails the upper bound.
    const auto value = (std::uint32_t) c;
    return value <= 0x10ffff && (value < 0xd800 || value > 0xdfff);
}

std::optional<juce::String> readUtf8File (const juce::File& file, std::size_t maxBytes)
{
    juce::MemoryBlock bytes;
    if (readRegularFile (file, maxBytes, bytes) != FileRead::ok)
        return std::nullopt;

    const auto* data = static_cast<const char*> (bytes.getData());
    // The size test keeps memcmp inside files shorter than the mark.
    const bool marked = bytes.getSize() >= 3 && std::memcmp (data, "\xef\xbb\xbf", 3) == 0;
    return marked ? utf8Text (data + 3, bytes.getSize() - 3) : utf8Text (data, bytes.getSize());
}
} // namespace morlex
