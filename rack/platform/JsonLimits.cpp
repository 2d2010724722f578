/*
 * Scans text for nesting depth before the recursive parsers see it. Each parse function runs its
 * scan first and calls the framework only when the scan passes. The scans follow brackets, tags
 * and quotes alone, so malformed text can pass them and is left for the parser to judge.
 */
#include "rack/platform/JsonLimits.h"

#include <cstring>

namespace morlex
{
bool JsonLimits::jsonDepthWithinLimit (const juce::String& text)
{
    int depth = 0;
    char quote = 0;

    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const char c = *p;

        if (quote != 0)
        {
            if (c == '\\')
            {
                // Steps over the escaped character, so that an escaped quote does not end the
                // string. The break keeps the loop's own ++p from running past the terminating
                // zero.
                if (*++p == 0)
                    break;
            }
            else if (c == quote)
            {
                quote = 0;
            }
            continue;
        }

        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            // 64 open brackets pass and the 65th is refused. A stray closing bracket at depth 0 is
            // ignored, so it buys no extra room for later ones.
            if (++depth > maxJsonDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }

    return true;
}

bool JsonLimits::xmlWithinLimits (const juce::String& text)
{
    if (text.length() > maxXmlLength)
        return false;

    // A DTD can declare entities that expand into one another without end; a plug-in
    // description never carries one.
    if (text.containsIgnoreCase ("<!DOCTYPE") || text.containsIgnoreCase ("<!ENTITY"))
        return false;

    const char* p = text.toRawUTF8();
    int depth = 0;

    // Without a terminator p goes to the end of the text, which ends the scan.
    const auto skipPast = [&p] (const char* terminator)
    {
        const char* end = std::strstr (p, terminator);
        p = end != nullptr ? end + std::strlen (terminator) : p + std::strlen (p);
    };

    while (*p != 0)
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }

        if (std::strncmp (p, "<!--", 4) == 0)
            skipPast ("-->");
        else if (std::strncmp (p, "<![CDATA[", 9) == 0)
            skipPast ("]]>");
        else if (p[1] == '?' || p[1] == '!')
            skipPast (">");
        else if (p[1] == '/')
        {
            depth = juce::jmax (0, depth - 1);
            skipPast (">");
        }
        else
        {
            // An opening tag: find its end outside quoted attribute values.
            char quote = 0;
            const char* q = p + 1;
            for (; *q != 0; ++q)
            {
                if (quote != 0)
                {
                    if (*q == quote)
                        quote = 0;
                }
                else if (*q == '"' || *q == '\'')
                    quote = *q;
                else if (*q == '>')
                    break;
            }

            // A tag that ends in "/>" leaves the depth alone; one cut off by the end of the text
            // counts as open.
            const bool selfClosing = *q == '>' && q[-1] == '/';
            if (! selfClosing && ++depth > maxXmlDepth)
                return false;

            // Stays on the terminating zero when the tag never ended, so that the loop condition
            // sees it.
            p = *q != 0 ? q + 1 : q;
        }
    }

    return true;
}

juce::Result parseJsonLimited (const juce::String& text, juce::var& out)
{
    out = juce::var();

    if (! JsonLimits::jsonDepthWithinLimit (text))
        return juce::Result::fail ("JSON nested too deeply");

    // Parsed into a local, so that a failed parse cannot leave a partial value in out.
    juce::var parsed;
    const auto result = juce::JSON::parse (text, parsed);
    if (result.wasOk())
        out = std::move (parsed);
    return result;
}

std::unique_ptr<juce::XmlElement> parseXmlLimited (const juce::String& text)
{
    if (text.isEmpty() || ! JsonLimits::xmlWithinLimits (text))
        return nullptr;

    return juce::parseXML (text);
}
} // namespace morlex
