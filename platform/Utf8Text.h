#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace morlex
{
/**
    Text from bytes that come from outside (files, other processes' output), decoded as
    UTF-8 with a check. The framework's strings step over a cut or broken sequence by its
    lead byte alone and read past their end, and take surrogates, overlong forms and code
    points above U+10FFFF as they come, so every byte that does not start a whole sequence in
    the ranges of RFC 3629 becomes U+FFFD. A zero byte ends the text. Pure; any thread.
*/
juce::String utf8Text (const void* bytes, std::size_t size);

/** True when every byte belongs to a sequence utf8Text keeps as it is, and none is zero. Pure;
    any thread. */
bool isUtf8Text (const void* bytes, std::size_t size);

/** True for a Unicode scalar value: at most U+10FFFF and no surrogate, that is a character
    that UTF-8 and a JSON text can carry on its own. Any thread. */
bool isUnicodeScalar (juce::juce_wchar c) noexcept;

/**
    A regular file's text through utf8Text, without a leading UTF-8 byte-order mark; nothing
    when the file is missing, not a regular file, unreadable or larger than maxBytes.
*/
std::optional<juce::String> readUtf8File (const juce::File& file, std::size_t maxBytes);
} // namespace morlex
