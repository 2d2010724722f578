#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
/**
    Bounded parsing of text that comes from outside: project states handed back by the host,
    rack preset files and the plug-in descriptions embedded in them. The framework's parsers
    recurse once per nesting level, so text that nests without end would exhaust the stack;
    such text is refused before it reaches them. Stateless; any thread.
*/
namespace JsonLimits
{
    /** The most brackets ("[" or "{") a JSON text may hold open at once. */
    inline constexpr int maxJsonDepth = 64;

    /** The longest plug-in description text, in characters, and its deepest element nesting. */
    inline constexpr int maxXmlLength = 65536;
    inline constexpr int maxXmlDepth = 64;

    /**
        True when the text never holds more than maxJsonDepth brackets open at once. Quoted
        strings (double or single quotes, with backslash escapes) are skipped; the scan stops
        at the first zero character.
    */
    bool jsonDepthWithinLimit (const juce::String& text);

    /** True when the XML text is short enough, nests at most maxXmlDepth elements and declares no DTD. */
    bool xmlWithinLimits (const juce::String& text);
} // namespace JsonLimits

/**
    The depth check, then the framework's JSON parser. Fails with "JSON nested too deeply"
    or the parser's message; out is void unless parsing succeeded.
*/
juce::Result parseJsonLimited (const juce::String& text, juce::var& out);

/** The XML text's root element, or null when it breaks the limits above or does not parse. */
std::unique_ptr<juce::XmlElement> parseXmlLimited (const juce::String& text);
} // namespace morlex
