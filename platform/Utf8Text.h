#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace morlex
{
/**
    Text from bytes that come from outside (files, other processes' output), decoded as
    UTF-8 with a check. The framework's strings step over a cut or broken sequence by its
    lead byte alone and read past their end, so every byte that does not start a whole,
    well-formed sequence becomes U+FFFD. A zero byte ends the text. Pure; any thread.
*/
juce::String utf8Text (const void* bytes, std::size_t size);

/**
    A regular file's text through utf8Text, without a leading UTF-8 byte-order mark; nothing
    when the file is missing, not a regular file, unreadable or larger than maxBytes.
*/
std::optional<juce::String> readUtf8File (const juce::File& file, std::size_t maxBytes);
} // namespace morlex
