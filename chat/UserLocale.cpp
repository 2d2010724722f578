/*
 * Reduces a locale value to two lower-case letters by form alone: "de_AT.UTF-8" gives "de", while
 * "gsw_CH" gives "en" because three letters fail the length test.
 */
#include "chat/UserLocale.h"

#include <cstdlib>

namespace morlex
{
juce::String languageCodeOf (const juce::String& localeValue)
{
    // "de_AT.UTF-8@euro": the language is what comes before the territory, codeset and modifier.
    const auto language = localeValue.upToFirstOccurrenceOf ("_", false, false)
                              .upToFirstOccurrenceOf (".", false, false)
                              .upToFirstOccurrenceOf ("@", false, false)
                              .toLowerCase();
    if (language.length() != 2 || ! language.containsOnly ("abcdefghijklmnopqrstuvwxyz"))
        return "en";
    return language;
}

juce::String userLanguageCode()
{
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const char* value = std::getenv (name);
        // An empty variable counts as unset, but LC_ALL=C ends the search with "en" even when LANG
        // is de_DE.
        if (value != nullptr && *value != 0)
            return languageCodeOf (juce::String::fromUTF8 (value));
    }
    return "en";
}
} // namespace morlex
