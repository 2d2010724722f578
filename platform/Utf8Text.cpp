#include "platform/Utf8Text.h"

#include "platform/Platform.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace morlex
{
juce::String utf8Text (const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    if (bytes == nullptr || size == 0)
        return {};

    std::string clean;
    clean.reserve (size);
    for (std::size_t i = 0; i < size && bytes[i] != 0;)
    {
        const auto lead = bytes[i];
        const std::size_t length = lead < 0x80 ? 1 : (lead >= 0xc2 && lead <= 0xdf) ? 2 : (lead >= 0xe0 && lead <= 0xef) ? 3
                                                    : (lead >= 0xf0 && lead <= 0xf4) ? 4 : 0;
        bool whole = length > 0 && i + length <= size;
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (bytes[i + k] & 0xc0) == 0x80;
        if (whole)
        {
            clean.append (reinterpret_cast<const char*> (bytes + i), length);
            i += length;
        }
        else
        {
            clean.append ("\xef\xbf\xbd");
            ++i;
        }
    }
    return juce::String::fromUTF8 (clean.data(), (int) clean.size());
}

std::optional<juce::String> readUtf8File (const juce::File& file, std::size_t maxBytes)
{
    juce::MemoryBlock bytes;
    if (readRegularFile (file, maxBytes, bytes) != FileRead::ok)
        return std::nullopt;

    const auto* data = static_cast<const char*> (bytes.getData());
    const bool marked = bytes.getSize() >= 3 && std::memcmp (data, "\xef\xbb\xbf", 3) == 0;
    return marked ? utf8Text (data + 3, bytes.getSize() - 3) : utf8Text (data, bytes.getSize());
}
} // namespace morlex
