#include "platform/JsonText.h"

#include "platform/Utf8Text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace morlex
{
namespace
{
constexpr int maxDecimalPlaces = 15;

juce::String fixedText (double value, int places)
{
    char text[400];
    std::snprintf (text, sizeof (text), "%.*f", places, value);
    return text;
}

juce::String numberText (double value)
{
    if (! std::isfinite (value))
        return "null";

    // Beyond 1e15 a double has no decimals left to print; the exponent form stays short.
    if (std::abs (value) >= 1.0e15)
    {
        char text[64];
        for (int digits = 1; digits <= 17; ++digits)
        {
            std::snprintf (text, sizeof (text), "%.*g", digits, value);
            if (std::strtod (text, nullptr) == value)
                break;
        }
        return text;
    }

    // The fewest decimals that read back as the same double.
    for (int places = 0; places <= maxDecimalPlaces; ++places)
    {
        const auto text = fixedText (value, places);
        if (std::strtod (text.toRawUTF8(), nullptr) == value)
            return places == 0 ? text + ".0" : text;
    }

    auto text = fixedText (value, maxDecimalPlaces).trimCharactersAtEnd ("0");
    if (text.endsWithChar ('.'))
        text << '0';
    return text == "-0.0" ? juce::String ("0.0") : text;
}

/** Text of the writer is built in a plain byte buffer: every byte it puts out is ASCII, and
    the framework's stream would take each byte through a virtual call. */
using Output = std::string;

void writeEscaped (Output& out, unsigned int unit)
{
    static const char digits[] = "0123456789abcdef";
    const char escape[] = { '\\', 'u', digits[(unit >> 12) & 15], digits[(unit >> 8) & 15], digits[(unit >> 4) & 15], digits[unit & 15] };
    out.append (escape, sizeof (escape));
}

/** Bytes that stand in a JSON string as they are: printable ASCII but the quote and the backslash. */
struct PlainBytes
{
    bool plain[256] {};

    constexpr PlainBytes()
    {
        for (int c = 32; c < 127; ++c)
            plain[c] = c != '"' && c != '\\';
    }
};

// Made by the compiler: a writer called while the program's statics are made sees it whole.
constexpr PlainBytes plainBytes;

bool isPlain (char c) noexcept { return plainBytes.plain[(unsigned char) c]; }

/** A string as JSON requires it: every control character escaped (the framework's writer puts
    out "\\a", which no JSON parser takes), everything outside ASCII as UTF-16 escapes, and
    what is no character as U+FFFD, so no lone surrogate ever leaves. */
void writeString (Output& out, const juce::String& text)
{
    out += '"';
    auto p = text.getCharPointer();
    for (;;)
    {
        // Runs of plain ASCII, most of any text, go out at once.
        const auto* run = p.getAddress();
        const auto* runEnd = run;
        while (isPlain (*runEnd))
            ++runEnd;
        if (runEnd != run)
        {
            out.append (run, (size_t) (runEnd - run));
            p = juce::CharPointer_UTF8 (runEnd);
        }
        if (p.isEmpty())
            break;

        const auto c = (juce::uint32) p.getAndAdvance();
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (! isUnicodeScalar ((juce::juce_wchar) c))
                {
                    // A surrogate or a code point beyond U+10FFFF (a file name or a plug-in's
                    // text that was never checked) has no JSON form a strict reader takes.
                    writeEscaped (out, 0xfffd);
                }
                else if (c >= 0x10000)
                {
                    const auto v = c - 0x10000;
                    writeEscaped (out, 0xd800 + (v >> 10));
                    writeEscaped (out, 0xdc00 + (v & 0x3ff));
                }
                else
                {
                    writeEscaped (out, c);
                }
                break;
        }
    }
    out += '"';
}

void write (Output& out, const juce::var& value)
{
    if (value.isString())
    {
        writeString (out, value.toString());
    }
    else if (value.isBool())
    {
        out += static_cast<bool> (value) ? "true" : "false";
    }
    else if (value.isInt() || value.isInt64())
    {
        out += std::to_string (static_cast<juce::int64> (value));
    }
    else if (value.isDouble())
    {
        out += numberText (static_cast<double> (value)).toRawUTF8();
    }
    else if (const auto* array = value.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ", ";
            write (out, array->getReference (i));
        }
        out += ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out += ", ";
            first = false;
            writeString (out, property.name.toString());
            out += ": ";
            write (out, property.value);
        }
        out += '}';
    }
    else
    {
        // void, undefined, methods and binary data have no JSON form.
        out += "null";
    }
}
} // namespace

juce::String jsonString (const juce::var& value) { return value.isString() ? value.toString() : juce::String(); }

juce::String jsonScalarText (const juce::var& value)
{
    if (value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return value.toString();
    return {};
}

juce::String toJsonText (const juce::var& value)
{
    const auto out = toJsonBytes (value);
    return juce::String (juce::CharPointer_UTF8 (out.data()), juce::CharPointer_UTF8 (out.data() + out.size()));
}

std::string toJsonBytes (const juce::var& value)
{
    Output out;
    out.reserve (256);
    write (out, value);
    return out;
}
} // namespace morlex
