#pragma once

#include <juce_core/juce_core.h>

#include <ostream>

// Lets GoogleTest print JUCE's string lists in failure messages instead of their bytes.
namespace juce
{
inline void PrintTo (const StringArray& list, std::ostream* out)
{
    *out << "{";
    for (int i = 0; i < list.size(); ++i)
        *out << (i > 0 ? ", \"" : "\"") << list[i] << "\"";
    *out << "}";
}
} // namespace juce
