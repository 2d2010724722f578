#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace morlex
{
/**
    The one bounded reader of XML that comes from outside: plug-in descriptions (in project
    states, rack presets and the scanner's output), the catalogue's known-plugin list and
    XML preset files. The framework's parser recurses once per nested element, expands
    entities that a DTD declares and steps past the end of its text on a cut character
    reference, so text is checked before it reaches the parser. Stateless; any thread.
*/
struct XmlReadLimits
{
    std::size_t maxBytes = 65536; // a plug-in description
    int maxDepth = 64;            // elements open at once
};

/** How much of a document is parsed. */
enum class XmlScope
{
    wholeDocument,
    outerElementOnly // the root element and its attributes: no child is read, so no depth is reached
};

namespace XmlLimits
{
    /**
        True when the parser can take the text within the limits: valid UTF-8 of at most
        maxBytes, no DTD and no entity declaration, no reference to an entity other than the
        five predefined ones and character references, no character reference cut off by the
        end of the text, and (for a whole document) never more than maxDepth elements whose
        children the parser reads at once. The depth is found by following the parser's own
        reading of the text, comments, CDATA, processing instructions and quoted values
        included; a name character outside ASCII, whose reading depends on the locale, is
        refused.
    */
    bool withinLimits (const juce::String& text, const XmlReadLimits& limits, XmlScope scope);
} // namespace XmlLimits

/** The text's root element, or null when the text breaks the limits or does not parse. */
std::unique_ptr<juce::XmlElement> parseXmlLimited (const juce::String& text,
                                                   const XmlReadLimits& limits = {},
                                                   XmlScope scope = XmlScope::wholeDocument);

/** The same for a regular file of at most limits.maxBytes, read as checked UTF-8. */
std::unique_ptr<juce::XmlElement> readXmlFile (const juce::File& file, const XmlReadLimits& limits, XmlScope scope);
} // namespace morlex
