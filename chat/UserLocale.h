#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    The user's language as a two-letter ISO 639-1 code, read from LC_ALL, LC_MESSAGES and LANG
    in that order (the first that is set and not empty decides); "C", "POSIX", nothing or
    anything that does not start with a language code give "en". Any thread.
*/
juce::String userLanguageCode();

/** The same rule applied to one locale value, for tests. */
juce::String languageCodeOf (const juce::String& localeValue);
} // namespace morlex
