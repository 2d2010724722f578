#include "platform/JsonLimits.h"

#include "platform/Utf8Text.h"

#include <cstdint>
#include <limits>
#include <string>

namespace morlex
{
namespace
{
bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

bool isSpace (char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

/** The value of four hexadecimal digits, or -1 when there are not four. */
int hexUnit (const char* p) noexcept
{
    int value = 0;
    for (int i = 0; i < 4; ++i)
    {
        const int digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) p[i]);
        if (digit < 0)
            return -1;
        value = (value << 4) | digit;
    }
    return value;
}

void appendUtf8 (std::string& out, std::uint32_t code)
{
    if (code < 0x80)
        out += (char) code;
    else if (code < 0x800)
    {
        out += (char) (0xc0 | (code >> 6));
        out += (char) (0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        out += (char) (0xe0 | (code >> 12));
        out += (char) (0x80 | ((code >> 6) & 0x3f));
        out += (char) (0x80 | (code & 0x3f));
    }
    else
    {
        out += (char) (0xf0 | (code >> 18));
        out += (char) (0x80 | ((code >> 12) & 0x3f));
        out += (char) (0x80 | ((code >> 6) & 0x3f));
        out += (char) (0x80 | (code & 0x3f));
    }
}

/**
    What the framework's parser reads wrongly, put right before it sees the text, in one walk
    that keeps to its idea of strings (double or single quotes, backslash escapes):
    - an integer beyond the signed 64-bit range wraps in its accumulator (2^64 + 1 reads as 1),
      and a minus sign with no digit after it is taken for a digit: both refuse the text;
    - the escape of U+0000 fails the whole document: it reads as U+FFFD;
    - an escaped surrogate pair becomes two lone surrogates and a lone one stays one: a pair
      becomes its character, a lone surrogate U+FFFD, as a broken UTF-8 byte does.
    Returns the refusal, or nullptr with mended left empty when the text can go to the parser
    as it is, else holding the text to parse instead.
*/
const char* mendForParser (const char* text, std::string& mended)
{
    const char* copied = text; // everything before it is in mended already, once mending began
    const auto replace = [&] (const char* from, const char* to, std::uint32_t code)
    {
        mended.append (copied, (std::size_t) (from - copied));
        appendUtf8 (mended, code);
        copied = to;
    };

    char quote = 0;
    for (const char* p = text; *p != 0;)
    {
        const char c = *p;
        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
            if (c != '\\')
            {
                ++p;
                continue;
            }
            if (p[1] != 'u')
            {
                p += p[1] != 0 ? 2 : 1;
                continue;
            }
            const int unit = hexUnit (p + 2);
            const char* end = p + 6;
            if (unit < 0)
            {
                p += 2; // not four digits: the parser's own syntax error
                continue;
            }
            std::uint32_t code = (std::uint32_t) unit;
            if (unit == 0 || (unit >= 0xdc00 && unit <= 0xdfff))
                code = 0xfffd;
            else if (unit >= 0xd800 && unit <= 0xdbff)
            {
                const int low = end[0] == '\\' && end[1] == 'u' ? hexUnit (end + 2) : -1;
                if (low >= 0xdc00 && low <= 0xdfff)
                {
                    code = 0x10000 + (((std::uint32_t) unit - 0xd800) << 10) + ((std::uint32_t) low - 0xdc00);
                    end += 6;
                }
                else
                    code = 0xfffd;
            }
            else
            {
                p = end;
                continue;
            }
            replace (p, end, code);
            p = end;
            continue;
        }

        if (c == '"' || c == '\'')
        {
            quote = c;
            ++p;
            continue;
        }
        if (c != '-' && ! isDigit (c))
        {
            ++p;
            continue;
        }

        // A number, as the framework reads it: a sign, white space, digits, and from a point
        // or an exponent on a double, which cannot wrap.
        if (c == '-')
        {
            for (++p; isSpace (*p); ++p) {}
            if (! isDigit (*p))
                return "JSON minus sign without a number";
        }
        constexpr auto largest = (std::uint64_t) std::numeric_limits<std::int64_t>::max();
        std::uint64_t value = 0;
        bool fits = true;
        for (; isDigit (*p); ++p)
        {
            const auto digit = (std::uint64_t) (*p - '0');
            fits = fits && value <= (largest - digit) / 10;
            value = fits ? value * 10 + digit : value;
        }
        if (*p == '.' || *p == 'e' || *p == 'E')
        {
            while (isDigit (*p) || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-')
                ++p;
            continue;
        }
        if (! fits)
            return "JSON number out of range (an integer beyond 64 bits)";
    }

    if (copied != text)
        mended.append (copied);
    return nullptr;
}
} // namespace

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
            if (++depth > maxJsonDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }

    return true;
}

juce::Result parseJsonLimited (const juce::String& text, juce::var& out)
{
    out = juce::var();

    if (! JsonLimits::jsonDepthWithinLimit (text))
        return juce::Result::fail ("JSON nested too deeply");

    std::string mended;
    if (const auto refusal = mendForParser (text.toRawUTF8(), mended); refusal != nullptr)
        return juce::Result::fail (refusal);

    juce::var parsed;
    const auto result = mended.empty() ? juce::JSON::parse (text, parsed)
                                       : juce::JSON::parse (juce::String::fromUTF8 (mended.data(), (int) mended.size()), parsed);
    if (result.wasOk())
        out = std::move (parsed);
    return result;
}

juce::Result readJsonFile (const juce::File& file, std::size_t maxBytes, juce::var& out)
{
    out = juce::var();
    const auto text = readUtf8File (file, maxBytes);
    if (! text.has_value())
        return juce::Result::fail ("cannot read the file");
    return parseJsonLimited (*text, out);
}
} // namespace morlex
