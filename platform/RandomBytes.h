#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
// any thread: stateless -------------------------------------------------------------------

/** Bytes from the system's cryptographic random generator; false when it fails or size < 0. */
bool fillRandomBytes (void* buffer, juce::int32 size) noexcept;
} // namespace morlex
