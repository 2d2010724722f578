#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace morlex
{
/**
    The one bounded reader of JSON that comes from outside: project states handed back by
    the host, rack preset files, the crash guard's records, the hub's requests and the AI
    service's replies. The framework's parser
    recurses once per nesting level, so text that nests without end would exhaust the
    stack; such text is refused before it reaches it. Stateless; any thread.
*/
namespace JsonLimits
{
    /** The most brackets ("[" or "{") a JSON text may hold open at once. */
    inline constexpr int maxJsonDepth = 64;

    /**
        True when the text never holds more than maxJsonDepth brackets open at once. Quoted
        strings (double or single quotes, with backslash escapes) are skipped; the scan stops
        at the first zero character.
    */
    bool jsonDepthWithinLimit (const juce::String& text);
} // namespace JsonLimits

/**
    The depth check, then the framework's JSON parser, kept from what it reads wrongly: an
    integer beyond the signed 64-bit range fails with "JSON number out of range (an integer
    beyond 64 bits)" (the parser would wrap it), a minus sign with no digit after it with "JSON
    minus sign without a number"; the escape of U+0000 and a lone escaped surrogate read as
    U+FFFD, and an escaped surrogate pair as its character. Otherwise fails with "JSON nested
    too deeply" or the parser's message; out is void unless parsing succeeded.
*/
juce::Result parseJsonLimited (const juce::String& text, juce::var& out);

/**
    A regular file of at most maxBytes, read as checked UTF-8 and parsed as parseJsonLimited
    parses; fails with "cannot read the file" (missing, not a regular file, unreadable or
    too large) or the parser's message.
*/
juce::Result readJsonFile (const juce::File& file, std::size_t maxBytes, juce::var& out);
} // namespace morlex
