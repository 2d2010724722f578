#include "platform/XmlLimits.h"

#include "platform/Utf8Text.h"

#include <cstring>

namespace morlex
{
namespace
{
bool isAsciiWhitespace (char c) noexcept
{
    return c == ' ' || (c >= 9 && c <= 13);
}

bool isNameChar (char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':'
           || c == '.';
}

bool isHexDigit (char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isNonAscii (char c) noexcept
{
    return (static_cast<unsigned char> (c) & 0x80) != 0;
}

bool startsWithIgnoringCase (const char* p, const char* prefix) noexcept
{
    for (; *prefix != 0; ++p, ++prefix)
        if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) *p) != (juce::juce_wchar) *prefix)
            return false;
    return true;
}

/**
    Follows the framework's XML parser over a text, step for step but without recursion, to
    learn how deep its recursion would go and whether it would read past the text's end.
    The text is valid UTF-8 ending in a zero byte; every decision the parser takes on an
    ASCII character is taken here on the same byte, and one it would take on a character
    outside ASCII (a name character or white space, which depend on the locale) refuses
    the text instead.
*/
class ParserWalk final
{
public:
    ParserWalk (const char* text, int maxDepth) : p (text), depthLimit (maxDepth) {}

    bool acceptable (XmlScope scope)
    {
        skipSpace (Context::markup); // the header and anything before the root
        if (refused || outOfData)
            return ! refused;

        if (openElement (scope == XmlScope::wholeDocument) != Opened::parent)
            return ! refused;

        // Each open level is one call of the parser's child reader on its stack.
        for (int depth = 1; depth > 0 && ! refused;)
        {
            switch (childStep())
            {
                case Step::endOfChildren: --depth; break;
                case Step::childWithChildren:
                    if (++depth > depthLimit)
                        return false;
                    break;
                case Step::next: break;
            }
        }
        return ! refused;
    }

private:
    enum class Opened { none, leaf, parent };
    enum class Step { next, childWithChildren, endOfChildren };
    // Between a parent's children a character outside ASCII only starts text, whatever the
    // locale says of it; inside markup it would decide what comes next.
    enum class Context { children, markup };

    const char* p;
    const int depthLimit;
    bool outOfData = false;
    bool refused = false;

    void nextChar() noexcept
    {
        const auto lead = static_cast<unsigned char> (*p);
        p += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    }

    bool skipPast (const char* from, const char* terminator)
    {
        const char* found = std::strstr (from, terminator);
        if (found == nullptr)
            return false;
        p = found + std::strlen (terminator);
        return true;
    }

    void skipSpace (Context context)
    {
        for (;;)
        {
            while (isAsciiWhitespace (*p))
                ++p;

            if (*p == 0)
            {
                outOfData = true;
                return;
            }

            if (*p == '<' && p[1] == '!' && p[2] == '-' && p[3] == '-')
            {
                if (! skipPast (p + 4, "-->"))
                {
                    p += 4;
                    outOfData = true;
                    return;
                }
                continue;
            }

            if (*p == '<' && p[1] == '?')
            {
                if (! skipPast (p + 2, "?>"))
                {
                    p += 2;
                    outOfData = true;
                    return;
                }
                continue;
            }

            // Inside markup the parser would ask the locale whether such a character is
            // white space; the answer decides what it reads next.
            if (context == Context::markup && (isNonAscii (*p) || static_cast<unsigned char> (*p) < 0x20))
                refused = true;
            return;
        }
    }

    /** Past a run of name characters; false (refused) when a character outside ASCII ends it. */
    bool skipName()
    {
        while (isNameChar (*p))
            ++p;
        if (isNonAscii (*p))
            refused = true;
        return ! refused;
    }

    /** At "&": past the reference as the parser reads it. */
    void skipReference()
    {
        ++p;
        for (const char* named : { "amp;", "quot;", "apos;", "lt;", "gt;" })
            if (startsWithIgnoringCase (p, named))
            {
                p += std::strlen (named);
                return;
            }

        if (*p != '#')
        {
            // Any other name is looked up in a DTD, and its text is parsed again as markup.
            refused = true;
            return;
        }

        ++p;
        if (*p == 'x' || *p == 'X')
        {
            ++p;
            for (int digits = 0; *p != ';'; ++p)
                if (! isHexDigit (*p) || ++digits > 8)
                    break;
            // The parser steps over the character that ended the digits, even the text's end.
            if (*p == 0)
                refused = true;
            else
                nextChar();
        }
        else if (*p >= '0' && *p <= '9')
        {
            for (int characters = 0;; nextChar())
            {
                if (*p == 0)
                    return;
                if (*p == ';' || ++characters > 12)
                    break;
            }
            nextChar();
        }
    }

    void skipQuoted()
    {
        const char quote = *p++;
        for (;;)
        {
            if (*p == 0)
            {
                outOfData = true;
                return;
            }
            if (*p == quote)
            {
                ++p;
                return;
            }
            if (*p == '&')
            {
                skipReference();
                if (refused)
                    return;
                continue;
            }
            while (*p != 0 && *p != quote && *p != '&')
                ++p;
        }
    }

    /** One element's start tag, as the parser reads it before it turns to the children. */
    Opened openElement (bool withChildren)
    {
        skipSpace (Context::markup);
        if (refused || outOfData || *p != '<')
            return Opened::none;

        ++p;
        if (! isNameChar (*p))
        {
            if (isNonAscii (*p))
                refused = true;
            else
                skipSpace (Context::markup);
            if (refused || ! isNameChar (*p))
                return Opened::none;
        }
        if (! skipName())
            return Opened::none;

        for (;;)
        {
            skipSpace (Context::markup);
            if (refused)
                return Opened::none;

            if (*p == '/' && p[1] == '>')
            {
                p += 2;
                return Opened::leaf;
            }

            if (*p == '>')
            {
                ++p;
                return withChildren ? Opened::parent : Opened::leaf;
            }

            if (! isNameChar (*p))
                return Opened::leaf;

            if (! skipName())
                return Opened::none;
            skipSpace (Context::markup);
            if (refused)
                return Opened::none;

            const char next = *p;
            if (next != 0)
                ++p;
            if (next != '=')
                return Opened::leaf;

            skipSpace (Context::markup);
            if (refused)
                return Opened::none;
            if (*p != '"' && *p != '\'')
                return Opened::leaf;

            skipQuoted();
            if (refused)
                return Opened::none;
        }
    }

    /** Text between a parent's children, up to the next markup. */
    Step text()
    {
        for (;;)
        {
            if (*p == '<')
            {
                if (p[1] == '!' && p[2] == '-' && p[3] == '-')
                {
                    if (! skipPast (p + 4, "-->"))
                    {
                        outOfData = true;
                        return Step::endOfChildren;
                    }
                    continue;
                }
                return Step::next;
            }

            if (*p == 0)
            {
                outOfData = true;
                return Step::endOfChildren;
            }

            if (*p == '&')
            {
                skipReference();
                if (refused)
                    return Step::endOfChildren;
                continue;
            }

            while (*p != 0 && *p != '<' && *p != '&')
                ++p;
        }
    }

    /** One turn of the parser's loop over a parent's children. */
    Step childStep()
    {
        const char* beforeSpace = p;
        skipSpace (Context::children);
        if (outOfData)
            return Step::endOfChildren;

        if (*p != '<')
        {
            p = beforeSpace;
            return text();
        }

        if (p[1] == '/')
        {
            if (const char* close = std::strchr (p, '>'))
                p = close + 1;
            return Step::endOfChildren;
        }

        if (p[1] == '!' && std::strncmp (p + 2, "[CDATA[", 7) == 0)
        {
            if (! skipPast (p + 9, "]]>"))
            {
                p += std::strlen (p);
                outOfData = true;
            }
            return Step::next;
        }

        switch (openElement (true))
        {
            case Opened::none: return Step::endOfChildren;
            case Opened::parent: return Step::childWithChildren;
            case Opened::leaf: break;
        }
        return Step::next;
    }
};
} // namespace

bool XmlLimits::withinLimits (const juce::String& text, const XmlReadLimits& limits, XmlScope scope)
{
    const auto* raw = text.toRawUTF8();
    const auto bytes = std::strlen (raw);
    if (bytes == 0 || bytes > limits.maxBytes || ! isUtf8Text (raw, bytes))
        return false;

    // A DTD can declare entities that expand into one another without end; nothing we read carries one.
    if (text.containsIgnoreCase ("<!DOCTYPE") || text.containsIgnoreCase ("<!ENTITY"))
        return false;

    return ParserWalk (raw, limits.maxDepth).acceptable (scope);
}

std::unique_ptr<juce::XmlElement> parseXmlLimited (const juce::String& text, const XmlReadLimits& limits, XmlScope scope)
{
    if (! XmlLimits::withinLimits (text, limits, scope))
        return nullptr;

    return juce::XmlDocument (text).getDocumentElement (scope == XmlScope::outerElementOnly);
}

std::unique_ptr<juce::XmlElement> readXmlFile (const juce::File& file, const XmlReadLimits& limits, XmlScope scope)
{
    const auto text = readUtf8File (file, limits.maxBytes);
    return text.has_value() ? parseXmlLimited (*text, limits, scope) : nullptr;
}
} // namespace morlex
